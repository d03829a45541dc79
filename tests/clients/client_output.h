// What a test program prints for the test that started it: one fact a line,
// "key value".
#pragma once

#include <cstdio>
#include <string>

namespace client_output {

inline void say(const char* key, const std::string& value) {
    std::printf("%s %s\n", key, value.c_str());
    std::fflush(stdout);
}

inline void say(const char* key, long long value) { say(key, std::to_string(value)); }

}  // namespace client_output
