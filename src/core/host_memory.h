// RAM the host could hand out now, as the operating system reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Free plus inactive memory in bytes from /proc/meminfo; -1 when unknown.
int64_t vx_available_ram_bytes();

// The same figure from the text of a meminfo file ("MemFree:" plus
// "Inactive:", in kB); -1 when either line is missing or malformed.
int64_t vx_parse_meminfo_available_bytes(const std::string& meminfo);

// What the host can allocate without swapping, in bytes: the kernel's
// "MemAvailable:" estimate (free memory plus the caches it can drop), or a
// figure set by a test; -1 when unknown.
int64_t vx_allocatable_ram_bytes();

// The "MemAvailable:" line of a meminfo text in bytes; -1 when missing or malformed.
int64_t vx_parse_meminfo_allocatable_bytes(const std::string& meminfo);

// Asks the operating system to back the whole 2 MiB pages inside the range
// with huge pages, so that filling freshly allocated memory takes one page
// fault per 2 MiB instead of one per 4 KiB. Advice only: does nothing where
// the system has no such facility, and never fails the caller.
void vx_advise_huge_pages(void* data, size_t size);
