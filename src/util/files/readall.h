// Reading a C library input stream to its end (the output of a child
// process) into a growing buffer.
#ifndef ZARNOCK_UTIL_FILES_READALL_H
#define ZARNOCK_UTIL_FILES_READALL_H

#include <cstddef>
#include <cstdio>
#include <vector>

//! The size an empty buffer is given before the first read, so every read
//! asks for at least one byte.
inline constexpr size_t READALL_INITIAL_BUFFER_SIZE{4096};

//! Reads `stream` to its end into `buf`, starting at buf[0]. The size of
//! `buf` on entry is the size of the first read (READALL_INITIAL_BUFFER_SIZE
//! when it is empty); whenever a read fills the buffer, the buffer doubles
//! and reading goes on behind what was read. On return `buf` holds exactly
//! the bytes read and the result is their count. A read error before any
//! byte was read gives -1 (and `buf` empty); an error after some bytes ends
//! reading with what was read so far. Interrupted reads are retried.
int ReadAllFromStream(std::FILE* stream, std::vector<char>& buf);

#endif // ZARNOCK_UTIL_FILES_READALL_H
