// The compiled-in catalogue and host policy. The definitions are generated
// at build time from a JSON file: the application always gets the real one
// (setup/catalogue.json); test and demo programs get one that points at a
// loopback server (see setup/CMakeLists.txt).
#pragma once

#include <array>

#include "setup/model.h"

namespace velmora::desktop::setup::built_in {

extern const std::array<Model, 2> models;
extern const Hosts hosts;

}  // namespace velmora::desktop::setup::built_in
