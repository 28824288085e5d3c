// Host output that must reach its file: a copy to a full disk or a closed
// pipe is a failure of the run, never a success.
#include <cstdarg>

#include "front/front.h"

namespace {

// Set once the failure of standard output has been reported, so that the
// check at the end of the run does not report it a second time.
bool standard_output_reported = false;

bool stream_written(FILE* stream) { return std::fflush(stream) == 0 && !std::ferror(stream); }

}  // namespace

void report_output_failure(FILE* failed, const char* format, ...) {
  // The message cannot go where the failure is: standard error takes it.
  FILE* out = failed == opt.message_stream || std::ferror(opt.message_stream) ? stderr : opt.message_stream;
  if (failed == stdout) standard_output_reported = true;
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
  std::fflush(out);
}

bool finish_run_output() {
  bool written = true;
  if (!stream_written(stdout)) {
    if (!standard_output_reported) report_output_failure(stdout, "Error writing standard output - probably disk full\n");
    written = false;
  }
  FILE* file = opt.listing_stream;
  opt.listing_stream = opt.message_stream = stdout;
  if (file != nullptr && file != stdout) {
    bool file_written = stream_written(file);
    if (std::fclose(file) != 0) file_written = false;
    if (!file_written) {
      fprintf(stderr, "Error writing the output file zzz.zwz - probably disk full\n");
      written = false;
    }
  }
  return written;
}

void reset_output_state() {
  standard_output_reported = false;
  // Each run answers for its own output only.
  std::clearerr(stdout);
}
