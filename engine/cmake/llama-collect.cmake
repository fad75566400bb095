# Gathers llama-server and every library it loads from the native build into
# one folder: each shared library under its SONAME (the name the loader asks
# for), each CPU variant under its plain name (ggml finds those by listing a
# folder and keeps the one that suits the processor best).
#
# Inputs: FROM (the build folder), TO (the folder to fill).

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${TO})
file(MAKE_DIRECTORY ${TO})
if(NOT EXISTS ${FROM}/bin/llama-server)
  message(FATAL_ERROR "no llama-server in ${FROM}/bin")
endif()
file(COPY ${FROM}/bin/llama-server DESTINATION ${TO})

# libllama.so.0 (a link to libllama.so.0.4.0) ships as libllama.so.0; the
# development link libllama.so and the fully versioned file do not.
file(GLOB names RELATIVE ${FROM}/bin ${FROM}/bin/lib*.so ${FROM}/bin/lib*.so.*)
set(libraries "")
foreach(name IN LISTS names)
  if(name MATCHES "\\.so\\.[0-9]+$")
    list(APPEND libraries ${name})
  elseif(name MATCHES "\\.so$")
    file(GLOB versioned ${FROM}/bin/${name}.*)
    if(NOT versioned)
      list(APPEND libraries ${name})
    endif()
  endif()
endforeach()
if(NOT "libllama.so.0" IN_LIST libraries OR NOT "libggml-cpu-x64.so" IN_LIST libraries)
  message(FATAL_ERROR "the native build in ${FROM}/bin lacks libllama or the CPU variants: ${libraries}")
endif()
foreach(name IN LISTS libraries)
  file(REAL_PATH ${FROM}/bin/${name} real)
  file(COPY_FILE ${real} ${TO}/${name})
endforeach()
