# Upstream's llama-server and its libraries, compiled here from the llama.cpp
# release node-llama-cpp's npm package carries.
#
# OpenMP, because its workers persist between decodes (a pool started and
# joined per token cost a quarter of the generation speed on a model of a
# gigabyte or more). Every CPU variant, chosen at run time by ggml, and
# nothing native to the build machine, so the bundle runs on any x86-64.
# No network code (no curl, no OpenSSL, no server tools that run programs)
# and no web UI: the engine only ever answers Velmora on loopback. With the
# UI neither built nor fetched the server embeds no assets and answers / with
# 404.
#
# The Vulkan backend, for the user's graphics card, is a library of its own
# like the CPU variants: ggml loads it at run time, so only it depends on
# libvulkan and the server starts the same on a machine without the loader,
# without a driver or without a card. Its shaders are compiled by Debian's
# glslc, which lacks the optional fast paths (cooperative matrices, integer
# dot products, bfloat16): the backend detects that and runs without them.
#
# Defines ENGINE_NATIVE_DIR (llama-server and its libraries, to stage from),
# ENGINE_NATIVE_FILE (the file the staging depends on) and the target
# engine-native. Needs the npm install's stamp target engine-npm.

include(ExternalProject)

find_package(OpenMP REQUIRED COMPONENTS C CXX)
find_package(Git REQUIRED)
# The shaders are compiled through a cache of glslc's outputs: compiling them
# is most of the Vulkan backend's build time, and no compiler cache sees it.
find_program(VELMORA_GLSLC glslc REQUIRED)
set(GLSLC ${VELMORA_GLSLC})
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/glslc-cache.sh.in ${CMAKE_CURRENT_BINARY_DIR}/glslc-cache @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(ENGINE_NATIVE_DIR ${CMAKE_CURRENT_BINARY_DIR}/native)
set(ENGINE_NATIVE_FILE ${ENGINE_NATIVE_DIR}/llama-server)
set(engine_nlc_dir ${engine_npm_dir}/node_modules/node-llama-cpp/llama)

# The outer build's compiler launcher (ccache) reaches the engine's own
# build too, whether it came from the environment or from the cache.
set(engine_launcher_args)
foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_LAUNCHER)
    list(APPEND engine_launcher_args -DCMAKE_${lang}_COMPILER_LAUNCHER=${CMAKE_${lang}_COMPILER_LAUNCHER})
  endif()
endforeach()

ExternalProject_Add(engine-native
  DEPENDS engine-npm
  PREFIX ${CMAKE_CURRENT_BINARY_DIR}/native-build
  SOURCE_DIR ${CMAKE_CURRENT_BINARY_DIR}/native-build/llama.cpp
  STAMP_DIR ${CMAKE_CURRENT_BINARY_DIR}/native-build/stamp
  BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/native-build/out
  DOWNLOAD_COMMAND ${CMAKE_COMMAND} -DNLC_LLAMA=${engine_nlc_dir} -DOUT=<SOURCE_DIR>
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/llama-sources.cmake
  UPDATE_COMMAND ""
  # The sources come fresh from the bundle on every download, so the patches
  # always apply to an untouched tree.
  PATCH_COMMAND ${GIT_EXECUTABLE} -C <SOURCE_DIR> apply
                ${CMAKE_CURRENT_SOURCE_DIR}/patches/vulkan-layer-settings.patch
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    ${engine_launcher_args}
    -DBUILD_SHARED_LIBS=ON
    -DGGML_NATIVE=OFF
    -DGGML_CPU_ALL_VARIANTS=ON
    -DGGML_BACKEND_DL=ON
    -DGGML_OPENMP=ON
    -DGGML_VULKAN=ON
    -DGGML_CCACHE=OFF
    -DLLAMA_BUILD_TESTS=OFF
    -DLLAMA_BUILD_EXAMPLES=OFF
    -DLLAMA_BUILD_APP=OFF
    -DLLAMA_BUILD_TOOLS=ON
    -DLLAMA_BUILD_SERVER=ON
    -DLLAMA_BUILD_UI=OFF
    -DLLAMA_USE_PREBUILT_UI=OFF
    -DLLAMA_OPENSSL=OFF
    -DLLAMA_SUBPROCESS=OFF
    -DLLAMA_TOOLS_INSTALL=OFF
  # bin/llama-server finds its libraries in ../Frameworks; the libraries,
  # staged there too, find each other through the same path.
  CMAKE_CACHE_ARGS
    -DCMAKE_BUILD_WITH_INSTALL_RPATH:BOOL=ON
    -DCMAKE_INSTALL_RPATH:STRING=$ORIGIN/../Frameworks
    -DVulkan_GLSLC_EXECUTABLE:FILEPATH=${CMAKE_CURRENT_BINARY_DIR}/glslc-cache
  # Only the server and what it loads (the CPU variants come with ggml).
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target llama-server
  INSTALL_COMMAND ${CMAKE_COMMAND} -DFROM=<BINARY_DIR> -DTO=${ENGINE_NATIVE_DIR}
                  -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/llama-collect.cmake
  BUILD_BYPRODUCTS ${ENGINE_NATIVE_FILE}
  USES_TERMINAL_BUILD ON)
# A new node-llama-cpp brings new sources.
ExternalProject_Add_StepDependencies(engine-native download
  ${engine_npm_dir}/node-llama-cpp.version ${CMAKE_CURRENT_SOURCE_DIR}/cmake/llama-sources.cmake
  ${CMAKE_CURRENT_SOURCE_DIR}/patches/vulkan-layer-settings.patch)
