// Playback: the player feeds the audio output from its thread, the main
// thread reads keys until the user quits.
#pragma once

#include <cstdint>

#include "player/player.h"

// Frames a rewind or skip moves.
inline constexpr int32_t SEEK_STEP = 48;

// The audio output's callback; `user` is the Player. Fills the buffer and
// redraws the progress line: cut to the terminal's width, followed by
// ESC [ K on a terminal that takes it, else by blanks over what a longer
// line before it left, and not at all while the terminal belongs to
// another process group.
void stream_callback(float* buffer, int32_t frames, int32_t channels, void* user);

// Prints the controls line, starts the audio output and runs the key loop.
// Returns with the output shut down: 0 after `q`, or the number of the
// signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT, ...) that ended it.
int playback_run(Player* player);
