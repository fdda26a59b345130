#pragma once

inline constexpr const char* kProductName = "Talvane";
inline constexpr const char* kProductVersion = "1.1";
// The maker's name as it appears in settings paths.
inline constexpr const char* kCompanyName = "Vondrake";
