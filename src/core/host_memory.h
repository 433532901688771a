// RAM the host could hand out now, as the operating system reports it.
#pragma once

#include <cstdint>
#include <string>

// Free plus inactive memory in bytes from /proc/meminfo; -1 when unknown.
int64_t vx_available_ram_bytes();

// The same figure from the text of a meminfo file ("MemFree:" plus
// "Inactive:", in kB); -1 when either line is missing or malformed.
int64_t vx_parse_meminfo_available_bytes(const std::string& meminfo);
