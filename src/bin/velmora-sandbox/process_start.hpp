#pragma once
// Process start, before the mode dispatch.

namespace vsb {

// Opens /dev/null in place of any closed standard descriptor (aborting when
// that is impossible) and ignores SIGPIPE, so a write to a pipe whose reader
// has gone fails with EPIPE instead of ending the process.
void prepare_process_start();

}  // namespace vsb
