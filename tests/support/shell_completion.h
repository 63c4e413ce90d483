// What bash and zsh really offer when a completion script is loaded and a
// command line is typed up to the word being completed, in a folder of a
// few files: song.zeb, song.wav, take.flac, notes.txt and the folder sub.
#pragma once

#include <set>
#include <string>
#include <vector>

// bash: sources `script`, sets COMP_WORDS to `typed` (the last word being
// completed) and calls `function`; returns COMPREPLY.
std::set<std::string> bash_offers(const std::string& script, const std::string& function,
                                  const std::vector<std::string>& typed);

// zsh: an interactive zsh on a pseudo-terminal (zsh/zpty) with
// `completion_dir` on fpath and compinit run; `line` is typed and TAB
// pressed. Returns every candidate the completion system was given.
std::set<std::string> zsh_offers(const std::string& completion_dir, const std::string& line);

// Whether bash or zsh (with the zpty module) can be run.
bool have_bash();
bool have_zsh();
