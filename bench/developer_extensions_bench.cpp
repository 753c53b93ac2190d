// The developer and code-analysis extensions beside the bare work they wrap,
// each pair in one run:
//  - the shell tool streaming a large output vs the same command sent to
//    /dev/null (wall time and peak memory growth);
//  - `edit` of one line in a large file vs a bare read and atomic write-back;
//  - `analyze` of generated sources in ten languages vs a bare parse of them.

#include <benchmark/benchmark.h>

// ---- shell ----

// ---- edit ----

// ---- analyze ----
