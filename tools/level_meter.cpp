// SPDX-License-Identifier: LGPL-2.1-or-later
#include "level_meter.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

namespace meter {

namespace {

// Folds blocks of interleaved samples into running per-channel statistics and turns these on
// request into dB figures, flags and text. Each add() extends the totals since the last restart(),
// so the result does not depend on how the capture was cut into blocks, apart from rounding in the
// sum of squares. levels() only reads the totals and may be called between blocks; the formatting
// functions work on its result alone.
double to_dBFS(double magnitude, double full_scale) {
    if (magnitude <= 0)
        return -std::numeric_limits<double>::infinity();
    return 20 * std::log10(magnitude / full_scale);
}

/* -40 dBFS as a fraction of full scale. */
constexpr double dc_threshold = 0.01;

} // namespace

level_meter::level_meter(unsigned channels, unsigned bits)
    : stats_(channels), same_as_(channels), first_of_value_(channels, -1), bits_(bits) {
    restart();
}

void level_meter::restart() {
    for (channel_stats &s : stats_)
        s = channel_stats{};
    /* Before any frame every channel is like every other. */
    std::fill(same_as_.begin(), same_as_.end(), 0);
    if (!same_as_.empty())
        same_as_[0] = -1;
    frames_ = 0;
}

void level_meter::add(const int32_t *frames, size_t n_frames) {
    const unsigned n = channels();
    const int64_t most = (int64_t{1} << (bits_ - 1)) - 1, least = -most - 1;
    for (unsigned c = 0; c < n; ++c) {
        channel_stats &s = stats_[c];
        uint64_t peak = s.peak;
        int64_t sum = 0;
        double squares = 0;
        bool clip = false;
        for (size_t f = 0; f < n_frames; ++f) {
            const int64_t x = frames[f * n + c];
            const uint64_t magnitude = static_cast<uint64_t>(x < 0 ? -x : x);
            peak = magnitude > peak ? magnitude : peak;
            sum += x;
            squares += static_cast<double>(x) * static_cast<double>(x);
            clip |= x == most || x == least;
        }
        s.peak = peak;
        s.sum += sum;
        s.sum_of_squares += squares;
        s.clip |= clip;
    }
    split_classes(frames, n_frames);
    frames_ += n_frames;
}

/* Channels identical so far form classes, each named by its first channel; at every frame a
 * class splits by the members' samples, the first member with each value naming the new
 * class. A pass over the channels per frame, whatever their number: a wide device's many
 * silent inputs stay one class, where comparing pairs would take the square of their count. */
void level_meter::split_classes(const int32_t *frames, size_t n_frames) {
    const unsigned n = channels();
    for (size_t f = 0; f < n_frames; ++f) {
        const int32_t *frame = frames + f * n;
        /* Within one frame a class's members with one value form one new class: found through
         * the classes made so far from this class. */
        split_.clear();
        for (unsigned c = 0; c < n; ++c) {
            const int old_class = same_as_[c] < 0 ? static_cast<int>(c) : same_as_[c];
            int found = -1;
            for (int k = first_of_value_[old_class]; k >= 0; k = split_[k].next)
                if (split_[k].value == frame[c]) {
                    found = split_[k].first;
                    break;
                }
            if (found >= 0) {
                same_as_[c] = found;
                continue;
            }
            same_as_[c] = -1;
            split_.push_back({frame[c], static_cast<int>(c), first_of_value_[old_class]});
            first_of_value_[old_class] = static_cast<int>(split_.size()) - 1;
        }
        for (unsigned c = 0; c < n; ++c)
            first_of_value_[c] = -1;
    }
}

channel_levels level_meter::levels(unsigned channel) const {
    const channel_stats &s = stats_.at(channel);
    const double full_scale = std::ldexp(1.0, static_cast<int>(bits_) - 1);
    const double count = frames_ > 0 ? static_cast<double>(frames_) : 1;
    const double mean = static_cast<double>(s.sum) / count;
    channel_levels levels{};
    levels.peak_dBFS = to_dBFS(static_cast<double>(s.peak), full_scale);
    levels.rms_dBFS = to_dBFS(std::sqrt(s.sum_of_squares / count), full_scale);
    levels.mean_dBFS = to_dBFS(std::fabs(mean), full_scale);
    levels.silent = s.peak == 0;
    levels.clip = s.clip;
    levels.dc = std::fabs(mean) > dc_threshold * full_scale;
    /* Every silent channel is like every other, which "silent" already says. */
    levels.same_as = levels.silent || frames_ == 0 ? -1 : same_as_.at(channel);
    return levels;
}

std::string format_dBFS(double dBFS) {
    if (std::isinf(dBFS) && dBFS < 0)
        return "-inf";
    char text[32];
    snprintf(text, sizeof(text), "%.1f", dBFS);
    // A 16-bit peak of 32767 is about -0.0003 dBFS, which printf rounds to "-0.0".
    return std::string(text) == "-0.0" ? "0.0" : text;
}

std::string format_flags(const channel_levels &levels) {
    std::string flags;
    auto add = [&flags](const std::string &flag) { flags += (flags.empty() ? "" : ",") + flag; };
    if (levels.silent)
        add("silent");
    if (levels.clip)
        add("clip");
    if (levels.dc)
        add("dc");
    if (levels.same_as >= 0)
        add("same-as:" + std::to_string(levels.same_as));
    return flags.empty() ? "-" : flags;
}

std::string table_line(unsigned channel, const channel_levels &levels) {
    return std::to_string(channel) + " " + format_dBFS(levels.peak_dBFS) + " " +
           format_dBFS(levels.rms_dBFS) + " " + format_flags(levels);
}

} // namespace meter
