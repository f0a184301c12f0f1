// A named set of latency histograms over a point-index range, as per-thread
// recorders keep them. Copies and merge results are snapshots: their
// recording switch is off.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/perf_clock.h"

namespace moruk::tevo::common {

// Adds the counts, sums and buckets of `from` to `into`; keeps the larger maximum.
inline void MergePerfPoint(PerfPoint& into, const PerfPoint& from) {
    into.outstanding += from.outstanding;
    into.count += from.count;
    into.sum += from.sum;
    if (into.max < from.max) into.max = from.max;
    for (uint32_t i = 0; i < PerfPoint::kBucketCount; ++i) into.buckets[i] += from.buckets[i];
}

class PerfLogger {
public:
    PerfLogger(std::string name, uint32_t first_index, uint32_t end_index)
        : name_(std::move(name)),
          first_index_(first_index),
          end_index_(end_index),
          points_(end_index > first_index + 1 ? end_index - first_index - 1 : 0) {}

    PerfLogger(const PerfLogger& other)
        : name_(other.name_),
          first_index_(other.first_index_),
          end_index_(other.end_index_),
          points_(other.points_),
          recording_(0),
          extra_enabled_(other.extra_enabled_),
          extra_points_(other.extra_points_) {}

    PerfLogger& operator=(const PerfLogger& other) {
        if (this != &other) {
            name_ = other.name_;
            first_index_ = other.first_index_;
            end_index_ = other.end_index_;
            points_ = other.points_;
            extra_enabled_ = other.extra_enabled_;
            extra_points_ = other.extra_points_;
        }
        recording_ = 0;
        return *this;
    }

    PerfLogger& operator+=(const PerfLogger& other) {
        recording_ = 0;
        Merge(points_, other.points_);
        if (other.extra_enabled_ != 0) {
            extra_enabled_ = 1;
            Merge(extra_points_, other.extra_points_);
        }
        return *this;
    }

    // The point of an id; null for an id outside the logger's range.
    PerfPoint* Point(uint32_t id) {
        const uint32_t i = id - first_index_;
        return i < points_.size() ? &points_[i] : nullptr;
    }
    // Recorders write only while the recording switch is on, and never
    // outside the logger's points.
    void Begin(uint32_t id) {
        if (recording_ != 1) return;
        if (PerfPoint* p = Point(id)) p->Begin();
    }
    void Record(uint32_t id, uint64_t v) {
        if (recording_ != 1) return;
        if (PerfPoint* p = Point(id)) p->Record(v);
    }

    std::string name_;
    uint32_t first_index_ = 0;
    uint32_t end_index_ = 0;
    std::vector<PerfPoint> points_;
    uint8_t recording_ = 1;
    uint32_t extra_enabled_ = 0;
    std::vector<PerfPoint> extra_points_;

private:
    static void Merge(std::vector<PerfPoint>& into, const std::vector<PerfPoint>& from) {
        if (into.size() < from.size()) into.resize(from.size());
        for (size_t i = 0; i < from.size(); ++i) MergePerfPoint(into[i], from[i]);
    }
};

}  // namespace moruk::tevo::common
