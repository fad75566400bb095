# Lays out the llama.cpp release that node-llama-cpp's npm package carries as
# a git bundle, for a build of upstream's llama-server. Nothing is fetched
# from the network: the package is pinned by version and integrity in
# engine/package-lock.json.
#
# Inputs: NLC_LLAMA (node_modules/node-llama-cpp/llama), OUT (source folder).

cmake_minimum_required(VERSION 3.25)

find_package(Git REQUIRED)
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${GIT_EXECUTABLE} clone --quiet ${NLC_LLAMA}/gitRelease.bundle ${OUT}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot unpack the llama.cpp sources of node-llama-cpp: ${err}")
endif()
