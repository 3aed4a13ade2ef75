// Reading another process's memory (process_vm_readv).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvel::crashreport {

// Reads exactly size bytes at address of process pid. False with a reason in *error otherwise.
bool ReadRemote(pid_t pid, std::uint64_t address, void* out, std::size_t size, std::string* error = nullptr);

}  // namespace tarvel::crashreport
