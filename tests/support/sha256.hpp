// Test support: the SHA-256 digest of a byte string, as sha256sum prints it.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

/// The SHA-256 digest of `bytes` in 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace testsupport
