// A C++ program of someone else's: a whole .zeb file read into memory and
// decoded frame by frame with zeb.h's layout, to raw 16-bit little-endian
// samples on standard output, until the first frame that yields none.
//   decode FILE.zeb
#include <zeb/zeb.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: decode FILE.zeb\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                     std::istreambuf_iterator<char>()};
    zeb_info info{};
    if (!file.is_open() || zeb_probe(bytes.data(), bytes.size(), &info) != ZEB_OK) {
        std::fprintf(stderr, "%s: not a ZEB stream\n", argv[1]);
        return 1;
    }
    std::vector<int16_t> samples(size_t{ZEB_FRAME_SAMPLES} * info.channels);
    std::vector<uint8_t> out;
    const uint64_t slots = zeb_frame_slots_in_bytes(info.channels, bytes.size());
    for (uint64_t k = 0; k < slots; ++k) {
        const uint64_t at = ZEB_FRAME_OFFSET(info.channels, k);
        uint32_t got = 0;
        if (zeb_decode_frame(&info, bytes.data() + at, bytes.size() - at, samples.data(), &got,
                             nullptr) != ZEB_OK ||
            got == 0)
            break;
        for (size_t i = 0; i < size_t{got} * info.channels; ++i) {
            out.push_back(static_cast<uint8_t>(samples[i] & 0xff));
            out.push_back(static_cast<uint8_t>((samples[i] >> 8) & 0xff));
        }
    }
    if (out.empty()) {
        std::fprintf(stderr, "%s: the first frame does not decode\n", argv[1]);
        return 1;
    }
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
