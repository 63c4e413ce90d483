// Several inputs in one call (--output-dir): each is converted on its own,
// side by side, so one that fails stops none of the others.
#pragma once

#include <string>
#include <vector>

#include "tools/options.h"

struct BatchItem {
    std::string in_path;
    std::string out_path;
};

// The outputs of `inputs` in `dir`: each input's name without its folder
// and extension, with `extension` (".zeb", ".wav", ...) added. Inputs that
// cannot be named that way ("-", a name ending in '/') or would write where
// an earlier one writes are reported and left out; `failed` counts them.
std::vector<BatchItem> batch_items(const std::vector<std::string>& inputs, const std::string& dir,
                                   const std::string& extension, size_t* failed);

// Converts every item with `convert` (which reports its own failures and
// returns an exit status), up to thread_count(options) at once, each in a
// process of its own with the threads shared out among them. Prints the
// summary line, `verb` naming what was done ("encoded", "decoded"), and
// returns 1 when anything failed (`failed_before` included), else 0. A
// conversion that returns EXIT_SHORT is counted apart, and fails the batch
// only without --allow-short. On a terminal, unless -q, one progress line
// for the whole batch, headed by `label` ("encoding", "decoding"), tells
// the files done of all, how far the work is, its speed and the time left.
int run_batch(const std::vector<BatchItem>& items, size_t failed_before, const ToolOptions& options,
              const char* verb, const char* label,
              int (*convert)(const std::string& in, const std::string& out, const ToolOptions&));

// Readies --output-dir before anything starts: it must be a folder, and
// is made, with the folders that lead to it, when missing.
bool batch_folder_usable(const std::string& dir, std::string* why);
