# Puts llama-server into bin/ and its libraries directly into Frameworks/,
# stripped, and writes Resources/components.json from exactly the files put
# there, so the manifest can never list a file that is not shipped or miss
# one that is.
#
# Inputs: STRIP, NATIVE_DIR (llama-server and its libraries), BUNDLE, STATE_DIR.

cmake_minimum_required(VERSION 3.25)

foreach(input STRIP NATIVE_DIR BUNDLE STATE_DIR)
  if("${${input}}" STREQUAL "")
    message(FATAL_ERROR "stage-engine.cmake needs ${input}")
  endif()
endforeach()
set(frameworks ${BUNDLE}/Frameworks)
file(MAKE_DIRECTORY ${BUNDLE}/bin ${frameworks} ${BUNDLE}/Resources ${STATE_DIR}/natives)

# Copies FROM to TO stripped with the given strip options, touching TO only
# when its contents change (the tests and a running app may hold it open).
function(stage_stripped from to mode)
  get_filename_component(name ${to} NAME)
  set(tmp ${STATE_DIR}/natives/${name})
  file(COPY_FILE ${from} ${tmp})
  execute_process(COMMAND ${STRIP} ${ARGN} ${tmp} RESULT_VARIABLE strip_rc)
  if(NOT strip_rc EQUAL 0)
    message(FATAL_ERROR "strip failed on ${tmp}")
  endif()
  file(COPY_FILE ${tmp} ${to} ONLY_IF_DIFFERENT)
  file(CHMOD ${to} PERMISSIONS ${mode})
endfunction()

# The server, without symbols: the manifest holds its digest as shipped.
set(exec_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
stage_stripped(${NATIVE_DIR}/llama-server ${BUNDLE}/bin/llama-server "${exec_mode}")

# Every library it loads; all CPU variants, since ggml picks the one that
# suits the user's processor at run time. Which ones there are is the native
# build's business, so they are found, not listed. Dynamic symbols stay.
file(GLOB natives RELATIVE ${NATIVE_DIR} ${NATIVE_DIR}/*.so ${NATIVE_DIR}/*.so.*)
if(NOT natives)
  message(FATAL_ERROR "no llama.cpp libraries in ${NATIVE_DIR}")
endif()
set(shipped "")
foreach(name IN LISTS natives)
  # The graphics backend ships without its "lib" prefix: ggml loads every
  # lib<ggml-backend> it finds in the folder it runs in, and a loaded Vulkan
  # backend slows the processor's path even where no card is used. The
  # launch names it in GGML_BACKEND_PATH only when a card is to be used.
  set(staged ${name})
  if(name STREQUAL "libggml-vulkan.so")
    set(staged ggml-vulkan.so)
  endif()
  # Libraries are loaded, never run: no execute bit (a linker leaves one).
  stage_stripped(${NATIVE_DIR}/${name} ${frameworks}/${staged} "OWNER_READ;OWNER_WRITE;GROUP_READ;WORLD_READ"
                 --strip-unneeded)
  list(APPEND shipped ${staged})
endforeach()

# Files staged by an earlier build and no longer part of the engine (also
# those of the node server it replaced).
set(list_file ${STATE_DIR}/shipped.txt)
if(EXISTS ${list_file})
  file(STRINGS ${list_file} previous)
  foreach(name IN LISTS previous)
    if(NOT name IN_LIST shipped)
      file(REMOVE ${frameworks}/${name})
    endif()
  endforeach()
endif()
string(REPLACE ";" "\n" shipped_text "${shipped}")
file(WRITE ${list_file} "${shipped_text}\n")

# The manifest, members in ascending byte order of their names.
list(APPEND shipped llama-server)
list(SORT shipped COMPARE STRING)
set(json "{")
set(sep "")
foreach(name IN LISTS shipped)
  if(name STREQUAL "llama-server")
    file(SHA256 ${BUNDLE}/bin/llama-server digest)
  else()
    file(SHA256 ${frameworks}/${name} digest)
  endif()
  string(APPEND json "${sep}\n  \"${name}\": \"${digest}\"")
  set(sep ",")
endforeach()
string(APPEND json "\n}\n")
file(WRITE ${STATE_DIR}/components.json "${json}")
file(COPY_FILE ${STATE_DIR}/components.json ${BUNDLE}/Resources/components.json ONLY_IF_DIFFERENT)
file(TOUCH ${STATE_DIR}/staged.stamp)
