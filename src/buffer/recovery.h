// Recovery of the buffer file after a crash or a failed write, and the
// "rejected" file where records that can never be decoded are moved aside.
//
// A record is whole once its line feed is in the file: the agent writes a
// record and its line feed in one write() and cuts a failed write back, so an
// unterminated last line is what a crash in the middle of an append leaves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "buffer/line_crypto.h"
#include "core/error.h"

namespace talvo::buffer {

inline constexpr std::string_view kRejectedFileName = "rejected";

// Looks at the bytes after the last line feed of the open buffer file `fd`
// (`size` bytes long). A tail that is a whole record (it decodes: JSON without
// a key, an authentic sealed line with one) is closed with a line end; any
// other tail is cut off, back to the end of the last complete record, and
// logged. A tail longer than `max_line` is closed with a line end and left to
// the drain, which keeps such lines untouched. Updates `size`.
Status RecoverTail(int fd, const std::string& path, const LineKey& key, size_t max_line, int64_t& size);

// Cuts the file back to `size` bytes after a write that failed part-way, so
// that no torn record stays and the next record starts on its own line.
// Logs when that fails too.
void CutBack(int fd, const std::string& path, int64_t size);

// Appends `record` (as stored in the buffer file) and a line feed to the
// rejected file in `dir` (created 0600), and flushes it to the disk.
Status AppendRejected(const std::string& dir, std::string_view record);

}  // namespace talvo::buffer
