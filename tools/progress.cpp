#include "tools/progress.h"

#include <cstdio>
#include <unistd.h>

namespace
{

constexpr int BAR_WIDTH = 40;

void progress_draw(Progress* progress, int permille)
{
    char bar[BAR_WIDTH + 1];
    const int filled = permille * BAR_WIDTH / 1000;
    for (int i = 0; i < BAR_WIDTH; ++i)
        bar[i] = i < filled ? '#' : '.';
    bar[BAR_WIDTH] = '\0';
    std::fprintf(stderr, "\r%s [%s] %3d.%d%%", progress->label, bar, permille / 10, permille % 10);
    std::fflush(stderr);
    progress->last_permille = permille;
    progress->drawn = true;
}

} // namespace

Progress progress_start(const char* label, uint64_t total, bool wanted)
{
    Progress progress{};
    progress.progress_shown = wanted && isatty(STDERR_FILENO) == 1;
    progress.label = label;
    progress.total = total;
    progress.last_permille = -1;
    return progress;
}

void progress_update(Progress* progress, uint64_t done)
{
    if (!progress->progress_shown || progress->total == 0)
        return;
    if (done > progress->total)
        done = progress->total;
    const int permille = static_cast<int>(done * 1000 / progress->total);
    if (permille != progress->last_permille)
        progress_draw(progress, permille);
}

void progress_finish(Progress* progress)
{
    if (!progress->drawn)
        return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    progress->drawn = false;
}
