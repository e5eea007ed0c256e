// Kept until the host includes morva_runner/protocol/record_reader.hpp.
#pragma once

#include "morva_runner/protocol/record_reader.hpp"
