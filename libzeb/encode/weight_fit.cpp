#include "libzeb/encode/weight_fit.h"

#include <cmath>

namespace
{

// The normal equations, summed in integers: exact, so the fit is the same
// whatever the compiler makes of floating point, and only the small solve
// below runs in doubles (built without contraction, see CMakeLists.txt).
struct Normal {
    int64_t a[4][4];
    int64_t b[4];
};

Normal accumulate(const int16_t* target, const int16_t* context, uint32_t count, uint32_t stride,
                  const int32_t history[4])
{
    Normal n{};
    int64_t v[4] = {history[0], history[1], history[2], history[3]};
    for (uint32_t i = 0; i < count; ++i) {
        const int64_t x = target[static_cast<size_t>(i) * stride];
        for (int r = 0; r < 4; ++r) {
            n.b[r] += v[r] * x;
            for (int c = r; c < 4; ++c)
                n.a[r][c] += v[r] * v[c];
        }
        v[0] = v[1];
        v[1] = v[2];
        v[2] = v[3];
        v[3] = context[static_cast<size_t>(i) * stride];
    }
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < r; ++c)
            n.a[r][c] = n.a[c][r];
    return n;
}

// Gaussian elimination with partial pivoting. A small ridge keeps nearly
// dependent histories (a pure tone has only two degrees of freedom) from
// asking for huge weights of opposite signs, which the 16-bit header would
// saturate into nonsense.
bool solve(const Normal& n, double out[4])
{
    constexpr int order = 4;
    constexpr int skip = 0;
    double m[4][5] = {};
    double trace = 0;
    for (int r = 0; r < order; ++r)
        trace += static_cast<double>(n.a[skip + r][skip + r]);
    if (!(trace > 0))
        return false;
    const double ridge = trace * 1e-7 + 1.0;
    for (int r = 0; r < order; ++r) {
        for (int c = 0; c < order; ++c)
            m[r][c] = static_cast<double>(n.a[skip + r][skip + c]) + (r == c ? ridge : 0.0);
        m[r][4] = static_cast<double>(n.b[skip + r]);
    }
    double x[4] = {};
    for (int col = 0; col < order; ++col) {
        int pivot = col;
        for (int r = col + 1; r < order; ++r)
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col]))
                pivot = r;
        if (!(std::fabs(m[pivot][col]) > 0))
            return false;
        if (pivot != col)
            for (int c = 0; c < 5; ++c) {
                const double t = m[col][c];
                m[col][c] = m[pivot][c];
                m[pivot][c] = t;
            }
        for (int r = col + 1; r < order; ++r) {
            const double f = m[r][col] / m[col][col];
            for (int c = col; c < 5; ++c)
                m[r][c] -= f * m[col][c];
        }
    }
    for (int r = order - 1; r >= 0; --r) {
        double sum = m[r][4];
        for (int c = r + 1; c < order; ++c)
            sum -= m[r][c] * x[c];
        x[r] = sum / m[r][r];
        if (!std::isfinite(x[r]))
            return false;
    }
    for (int i = 0; i < 4; ++i)
        out[i] = i < skip ? 0.0 : x[i - skip];
    return true;
}

} // namespace

bool fit_weights(const int16_t* target, const int16_t* context, uint32_t count, uint32_t stride,
                 const int32_t history[4], int32_t weights[4])
{
    if (count < 8)
        return false;
    double w[4];
    if (!solve(accumulate(target, context, count, stride, history), w))
        return false;
    for (int i = 0; i < 4; ++i) {
        const double scaled = w[i] * 8192.0;
        weights[i] = scaled >= 32767.0    ? 32767
                     : scaled <= -32768.0 ? -32768
                                          : static_cast<int32_t>(std::lround(scaled));
    }
    return true;
}
