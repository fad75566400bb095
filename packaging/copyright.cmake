# Writes the package's copyright file: copyright.in with its versions filled
# in, followed by the full licence texts that come with what is shipped (the
# fonts' OFL), in the copyright format's indented form.
#
# Inputs: TEMPLATE, OUTPUT, NPM_DIR, FONT_LICENSE.

# license_paragraph(NAME FILE OUT [FROM]): FILE's text from the line FROM on.
function(license_paragraph name file out)
  file(READ ${file} text)
  if(ARGC GREATER 3)
    string(FIND "${text}" "${ARGV3}" at)
    if(at LESS 0)
      message(FATAL_ERROR "no \"${ARGV3}\" in ${file}")
    endif()
    string(SUBSTRING "${text}" ${at} -1 text)
  endif()
  string(REGEX REPLACE "\r" "" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  # Every line indented by one space; an empty line becomes " .".
  string(REGEX REPLACE "\n" "\n " text "${text}")
  string(REGEX REPLACE "\n [ \t]*\n" "\n .\n" text "${text}")
  string(REGEX REPLACE "\n [ \t]*\n" "\n .\n" text "${text}")
  set(${out} "\nLicense: ${name}\n ${text}\n" PARENT_SCOPE)
endfunction()

function(package_version dir out)
  file(READ ${dir}/package.json json)
  string(JSON version GET "${json}" version)
  set(${out} ${version} PARENT_SCOPE)
endfunction()

set(modules ${NPM_DIR}/node_modules)
package_version(${modules}/node-llama-cpp NLC_VERSION)
file(READ ${modules}/node-llama-cpp/llama/llama.cpp.info.json info)
string(JSON LLAMA_TAG GET "${info}" tag)

configure_file(${TEMPLATE} ${OUTPUT}.tmp @ONLY)
license_paragraph(OFL-1.1 ${FONT_LICENSE} ofl_text "SIL OPEN FONT LICENSE Version 1.1")
file(READ ${OUTPUT}.tmp head)
file(REMOVE ${OUTPUT}.tmp)
file(WRITE ${OUTPUT}.new "${head}${ofl_text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
