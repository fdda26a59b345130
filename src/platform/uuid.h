#pragma once

#include <string>

namespace platform {

// A new random (RFC 4122 version 4) UUID in its 36-character lower-case
// text form, e.g. "0b7c3a52-5d0e-4a3b-9f7e-2c1d8e6f4a90".
std::string NewUuid();

} // namespace platform
