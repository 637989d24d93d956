// SPDX-License-Identifier: LGPL-2.1-or-later
/* The level arithmetic of the checker's meter: per-channel peak, RMS and mean of a capture, and
 * the flags that tell a user which inputs are dead, clipping, offset or duplicated. Pure
 * arithmetic on interleaved integer samples, so that its figures can be tested exactly. */
#ifndef LEVEL_METER_H
#define LEVEL_METER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace meter {

/* One channel's figures in dB relative to full scale (2^(bits-1)); -inf for digital silence. */
struct channel_levels {
    double peak_dBFS;
    double rms_dBFS;
    double mean_dBFS;
    bool silent; /* every sample zero */
    bool clip;   /* a sample at either end of the range */
    bool dc;     /* mean beyond -40 dBFS */
    int same_as; /* the first earlier channel with identical samples, or -1 */
};

class level_meter {
  public:
    /* bits: 16 or 32, the width the samples were captured in. */
    level_meter(unsigned channels, unsigned bits);

    /* Interleaved frames, every sample within the width's range. */
    void add(const int32_t *frames, size_t n_frames);
    void restart();

    unsigned channels() const { return static_cast<unsigned>(stats_.size()); }
    uint64_t frames() const { return frames_; }
    channel_levels levels(unsigned channel) const;

  private:
    struct channel_stats {
        uint64_t peak = 0; /* largest magnitude: 2^(bits-1) for the most negative sample */
        int64_t sum = 0;
        double sum_of_squares = 0;
        bool clip = false;
    };
    void split_classes(const int32_t *frames, size_t n_frames);

    std::vector<channel_stats> stats_;
    /* The first earlier channel whose samples are identical so far, -1 for none. */
    std::vector<int> same_as_;
    /* While a frame is split: per class, its new classes so far (a list through `next`). */
    struct new_class {
        int32_t value;
        int first;
        int next;
    };
    std::vector<new_class> split_;
    std::vector<int> first_of_value_;
    unsigned bits_;
    uint64_t frames_ = 0;
};

/* dBFS to a tenth, "-inf" for silence, never "-0.0". */
std::string format_dBFS(double dBFS);
/* "silent", "clip", "dc", "same-as:K", comma-separated; "-" for none. */
std::string format_flags(const channel_levels &levels);
/* One line of the table: "CHANNEL PEAK_DBFS RMS_DBFS FLAGS". */
std::string table_line(unsigned channel, const channel_levels &levels);

} // namespace meter

#endif
