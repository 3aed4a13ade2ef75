/*
 * Copies a block of another process's memory in one system call and explains a failure in words.
 */
#include "remote_memory.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace tarvel::crashreport {

bool ReadRemote(pid_t pid, std::uint64_t address, void* out, std::size_t size, std::string* error) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size};
    const ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    // A short count is a failure too, though out may already hold some bytes.
    if (got == static_cast<ssize_t>(size)) return true;
    if (error) {
        *error = got < 0 ? std::strerror(errno)
                         : "only " + std::to_string(got) + " of " + std::to_string(size) + " bytes";
    }
    return false;
}

}  // namespace tarvel::crashreport
