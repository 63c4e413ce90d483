#include "tools/decode_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "libzeb/common/frame_slots.h"
#include "libzeb/common/worker_signals.h"
#include "libzeb/decode/parallel_decode.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace
{

// Frames one thread decodes as one piece: a multiple of every batch the
// fast decoder fills its lanes with, and small enough that the writer can
// start on a block long before all of it is decoded.
constexpr uint32_t GROUP_FRAMES = 8;

// Decoded samples per block, and blocks alive at a time, with workers: they
// may run up to three blocks ahead of the writer, which rides out a worker
// that the system sets aside for a while. The pages are touched once and
// reused for the whole pass. Alone, the writer needs two blocks: it reads
// the next before writing the last group of the one it is on.
constexpr size_t BLOCK_PCM_BYTES = size_t{1} << 20;
constexpr uint32_t MIN_BLOCK_GROUPS = 2;
constexpr uint32_t BLOCKS_WITH_WORKERS = 4;
constexpr uint32_t BLOCKS_ALONE = 2;

constexpr size_t PAGE_BYTES = 4096;

struct Block {
    std::vector<uint8_t> bytes;
    std::unique_ptr<int16_t[]> storage; // the samples and a page of room
    int16_t* pcm;                       // where this block's samples start
    std::vector<uint32_t> frame_samples;
    std::vector<uint8_t> group_done;
    uint32_t groups;  // groups holding slots of the file
    uint32_t claimed; // groups handed out for decoding, in order
    uint32_t decoded; // groups whose decoding finished
    bool in_use;      // read and not yet written out
};

struct Pass {
    PassInput input; // only the thread that is reading calls it
    PassOutput output;
    uint32_t capacity;   // frame slots per block
    size_t frame_values; // samples of a full frame, all channels
    uint32_t channels;
    uint32_t most_workers;
    std::vector<std::thread> workers; // started by the writer, as needed
    uint32_t idle_workers = 0;        // waiting for work

    std::mutex lock;
    std::condition_variable work;    // a block was read, or the pass is over
    std::condition_variable decoded; // a group finished decoding; the writer waits
    std::vector<Block> blocks;       // block n of the pass lives in block_of(pass, n)
    uint64_t blocks_read = 0;
    uint64_t blocks_skipped = 0; // blocks the input has moved past
    uint64_t next_position;      // output offset of the next block's first sample
    bool reading = false;        // a thread is reading; only it calls the input
    bool read_all = false;       // the pass or the file ends in the blocks read
    bool read_failed = false;
    int read_errno = 0;
    bool stopping = false;
};

Block& block_of(Pass* pass, uint64_t n)
{
    return pass->blocks[n % pass->blocks.size()];
}

struct Claim {
    Block* block;
    uint32_t group;
};

// Places the block's samples for writing at `position` (even, like every
// sample boundary).
void align_block(Block* block, uint64_t position)
{
    const uint64_t at = reinterpret_cast<uintptr_t>(block->storage.get());
    block->pcm = block->storage.get() + ((position - at) % PAGE_BYTES) / sizeof(int16_t);
}

// Reads the next block when it may be read: the block before it is decoded
// (its frames tell whether the pass goes on) and its buffer is written
// out. Called with `hold` locked; unlocks it while reading.
void read_next(Pass* pass, std::unique_lock<std::mutex>& hold)
{
    if (pass->reading || pass->read_all || pass->read_failed || pass->stopping)
        return;
    const uint64_t n = pass->blocks_read;
    Block* next = &block_of(pass, n);
    const Block* previous = n > 0 ? &block_of(pass, n - 1) : nullptr;
    if (next->in_use || (previous && previous->decoded < previous->groups))
        return;
    pass->reading = true;
    hold.unlock();

    bool goes_on = true;
    if (previous) {
        const uint32_t frames = frames_in_pass(previous->frame_samples.data(), pass->capacity);
        pass->input.skip(pass->input.context, previous->frame_samples.data(), pass->capacity);
        pass->blocks_skipped = n;
        for (uint32_t k = 0; k < frames; ++k)
            pass->next_position +=
                uint64_t{previous->frame_samples[k]} * pass->channels * sizeof(int16_t);
        goes_on = frames == pass->capacity;
    }
    bool read = true;
    int error = 0;
    if (goes_on) {
        read = pass->input.read(pass->input.context, pass->capacity, &next->bytes);
        error = errno;
    }
    const size_t slot_bytes = max_frame_size(pass->channels);
    const uint32_t slots =
        static_cast<uint32_t>((next->bytes.size() + slot_bytes - 1) / slot_bytes);
    if (goes_on && read && slots > 0) {
        align_block(next, pass->next_position);
        // Slots past the end of the file stay at 0 samples: the pass ends
        // there.
        std::fill(next->frame_samples.begin(), next->frame_samples.end(), 0);
        next->groups = (slots + GROUP_FRAMES - 1) / GROUP_FRAMES;
        std::fill(next->group_done.begin(), next->group_done.end(), 0);
        next->claimed = 0;
        next->decoded = 0;
    }

    hold.lock();
    pass->reading = false;
    if (!read) {
        pass->read_failed = true;
        pass->read_errno = error;
    } else if (!goes_on || slots == 0) {
        pass->read_all = true;
    } else {
        next->in_use = true;
        pass->blocks_read = n + 1;
        pass->read_all = slots < pass->capacity;
    }
    pass->work.notify_all();
    pass->decoded.notify_one();
}

// The oldest group nobody decodes yet. Called under the lock.
bool claim_group(Pass* pass, uint64_t oldest, Claim* claim)
{
    for (uint64_t n = oldest; n < pass->blocks_read; ++n) {
        Block* block = &block_of(pass, n);
        if (block->claimed < block->groups) {
            *claim = {block, block->claimed++};
            return true;
        }
    }
    return false;
}

// Decodes a claimed group; called without the lock, touching only the
// group's own slots and samples.
void decode_group(const Pass* pass, const Claim& claim)
{
    const Block& block = *claim.block;
    const size_t first = size_t{claim.group} * GROUP_FRAMES;
    const size_t at = slot_span(pass->channels, block.bytes.size(), first).at;
    decode_slots(pass->input.info, block.bytes.data() + at, block.bytes.size() - at, GROUP_FRAMES,
                 1, block.pcm + first * pass->frame_values,
                 claim.block->frame_samples.data() + first);
}

void finish_group(Pass* pass, const Claim& claim)
{
    claim.block->group_done[claim.group] = 1;
    ++claim.block->decoded;
    pass->decoded.notify_one(); // only the writer waits for groups
}

// The oldest block not written out yet: the one the writer is on.
uint64_t oldest_block(Pass* pass)
{
    const uint64_t alive = pass->blocks.size();
    for (uint64_t n = pass->blocks_read >= alive ? pass->blocks_read - alive : 0;
         n < pass->blocks_read; ++n)
        if (block_of(pass, n).in_use)
            return n;
    return pass->blocks_read;
}

// Decodes a claimed group, without the lock.
void decode_claimed(Pass* pass, const Claim& claim, std::unique_lock<std::mutex>& hold)
{
    hold.unlock();
    decode_group(pass, claim);
    hold.lock();
    finish_group(pass, claim);
}

void worker(Pass* pass)
{
    std::unique_lock<std::mutex> hold(pass->lock);
    while (!pass->stopping) {
        read_next(pass, hold);
        Claim claim;
        if (!pass->stopping && claim_group(pass, oldest_block(pass), &claim)) {
            decode_claimed(pass, claim, hold);
            continue;
        }
        if (!pass->stopping) {
            ++pass->idle_workers;
            pass->work.wait(hold);
            --pass->idle_workers;
        }
    }
}

struct Written {
    bool ok;
    bool pass_ended; // a frame yielding no samples was reached
    uint32_t frames; // frames written, those of the pass
};

// Writes frames [first, end) of a decoded block that continue the pass.
// Whole frames lie back to back, so each run of them is one write.
Written write_frames(const Pass* pass, const Block& block, uint32_t first, uint32_t end)
{
    Written written{true, false, 0};
    for (uint32_t k = first; k < end;) {
        uint32_t stop = k;
        uint64_t samples = 0;
        while (stop < end && block.frame_samples[stop] > 0) {
            samples += block.frame_samples[stop];
            if (block.frame_samples[stop++] < FRAME_SAMPLES)
                break;
        }
        if (samples > 0 && !pass->output.write(pass->output.context,
                                               block.pcm + k * pass->frame_values, samples)) {
            written.ok = false;
            return written;
        }
        written.frames += stop - k;
        if (stop < end && block.frame_samples[stop] == 0) {
            written.pass_ended = true;
            return written;
        }
        k = stop;
    }
    return written;
}

// Starting a thread reports failure by exception: a pass with fewer
// workers than it may have still gets decoded, by the writer at worst.
bool start_worker(Pass* pass)
{
    try {
        const WorkerSignalMask quiet;
        pass->workers.emplace_back(worker, pass);
        return true;
    } catch (const std::system_error&) {
        pass->most_workers = static_cast<uint32_t>(pass->workers.size());
        return false;
    }
}

// The writer needs a group that is not decoded yet. Groups nobody has
// taken while every worker is busy mean the decoders are too few: one more
// is started, up to the limit (one each time, so each gets the time to
// start). The writer then
// decodes the group it needs if nobody has taken it, or at the limit any
// group nobody has taken; otherwise it waits. So an output that takes
// samples as fast as they come gets every thread it may have, and one that
// writing bounds (a file the kernel fills page by page) only the few that
// keep up with it.
void help_decoders(Pass* pass, uint64_t current, uint32_t next_group,
                   std::unique_lock<std::mutex>& hold)
{
    bool piling_up = false;
    for (uint64_t n = current; n < pass->blocks_read; ++n) {
        const Block& block = block_of(pass, n);
        piling_up = piling_up || block.claimed < block.groups;
    }
    // A worker still waiting has been woken for these groups and will
    // take them: one more would only wait to be scheduled as well.
    const bool started = piling_up && pass->idle_workers == 0 &&
                         pass->workers.size() < pass->most_workers && start_worker(pass);
    const bool needed_untaken = block_of(pass, current).claimed == next_group;
    Claim claim;
    if ((needed_untaken || (piling_up && !started)) && claim_group(pass, current, &claim))
        decode_claimed(pass, claim, hold);
    else
        pass->decoded.wait(hold);
}

// The caller's part: writes the blocks in order, group by group.
PassResult write_pass(Pass* pass)
{
    uint64_t frames_written = 0;
    uint64_t current = 0; // the block being written
    uint32_t next_group = 0;
    std::unique_lock<std::mutex> hold(pass->lock);
    for (;;) {
        // With workers about, reading is theirs, off the writer's path,
        // unless the writer has nothing else to do.
        if (pass->workers.empty() || current == pass->blocks_read)
            read_next(pass, hold);
        if (pass->read_failed) {
            errno = pass->read_errno;
            return PassResult::READ_FAILED;
        }
        if (current == pass->blocks_read) {
            if (pass->read_all && !pass->reading)
                return PassResult::DONE;
            pass->decoded.wait(hold);
            continue;
        }
        Block* block = &block_of(pass, current);
        if (!block->group_done[next_group]) {
            help_decoders(pass, current, next_group, hold);
            continue;
        }
        uint32_t end_group = next_group;
        while (end_group < block->groups && block->group_done[end_group])
            ++end_group;
        hold.unlock();
        const Written written = write_frames(pass, *block, next_group * GROUP_FRAMES,
                                             std::min(end_group * GROUP_FRAMES, pass->capacity));
        frames_written += written.frames;
        if (written.ok && pass->output.written)
            pass->output.written(pass->output.context, frames_written);
        hold.lock();
        if (!written.ok)
            return PassResult::WRITE_FAILED;
        if (written.pass_ended)
            return PassResult::DONE;
        next_group = end_group;
        if (next_group == block->groups) {
            block->in_use = false;
            ++current;
            next_group = 0;
            // The freed buffer is for the next block: one reader will do.
            pass->work.notify_one();
        }
    }
}

// Groups per block. Alone, the writer decodes each group just before it
// writes it: blocks of one group keep the samples in the cache from the
// decoder to the kernel's copy, where larger ones would send them to
// memory and back.
uint32_t block_groups(uint32_t channels, uint32_t workers)
{
    if (workers == 0)
        return 1;
    const size_t group_bytes = size_t{GROUP_FRAMES} * FRAME_SAMPLES * channels * sizeof(int16_t);
    return std::max<uint32_t>(MIN_BLOCK_GROUPS,
                              static_cast<uint32_t>(BLOCK_PCM_BYTES / group_bytes));
}

} // namespace

PassResult decode_pass(const PassInput& input, const PassOutput& output, uint32_t workers)
{
    Pass pass;
    pass.input = input;
    pass.output = output;
    pass.most_workers = workers;
    pass.channels = input.info->channels;
    pass.frame_values = size_t{FRAME_SAMPLES} * pass.channels;
    const uint32_t groups = block_groups(pass.channels, workers);
    pass.capacity = groups * GROUP_FRAMES;
    pass.next_position = output.position;
    pass.blocks.resize(workers > 0 ? BLOCKS_WITH_WORKERS : BLOCKS_ALONE);
    for (Block& block : pass.blocks) {
        block.storage.reset(
            new int16_t[pass.capacity * pass.frame_values + PAGE_BYTES / sizeof(int16_t)]);
        block.pcm = block.storage.get();
        block.frame_samples.assign(pass.capacity, 0);
        block.group_done.assign(groups, 0);
        block.groups = 0;
        block.claimed = 0;
        block.decoded = 0;
        block.in_use = false;
    }

    if (workers > 0) {
        std::lock_guard<std::mutex> hold(pass.lock);
        pass.workers.reserve(workers);
        start_worker(&pass);
    }
    const PassResult result = write_pass(&pass);
    const int error = errno;
    {
        std::lock_guard<std::mutex> hold(pass.lock);
        pass.stopping = true;
    }
    pass.work.notify_all();
    // Only the writer starts workers, and it is done.
    for (std::thread& thread : pass.workers)
        thread.join();
    // The input ends past the pass, as if it had been read frame by frame.
    // Groups nobody decoded still say 0 samples, and lie past the end.
    if (result == PassResult::DONE)
        for (uint64_t n = pass.blocks_skipped; n < pass.blocks_read; ++n)
            input.skip(input.context, block_of(&pass, n).frame_samples.data(), pass.capacity);
    errno = error;
    return result;
}

uint32_t cores_available()
{
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<uint32_t>(CPU_COUNT(&set));
#endif
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}
