/*
 * Carries scripts to the page through whichever sink was set last, and tracks, for each pushing
 * thread, how many posted scripts are still in flight and whether any failed. push_script records
 * the hand-over under the streams mutex before posting. The done callback then lowers that count,
 * marks any failure and wakes the waiters. wait_pushes blocks until the calling thread's count
 * reaches zero. settle with forget also drops that thread's record, so its next call starts with
 * no failures.
 */
#include "app/page_channel.h"

#include <condition_variable>
#include <thread>
#include <unordered_map>
#include <utility>

namespace app {

struct PageChannel::PushStreams {
    struct Stream {
        std::size_t outstanding = 0;  // handed over, outcome not yet known
        bool failed = false;          // one was not delivered
    };
    std::mutex mutex;
    std::condition_variable settled;
    std::unordered_map<std::thread::id, Stream> streams;
};

// The records sit behind a shared_ptr that each done callback also holds, so a late callback still
// finds its mutex and map.
PageChannel::PageChannel() : streams_(std::make_shared<PushStreams>()) {}

PageChannel::~PageChannel() = default;

// Forgets the failures of every thread; the records of pushes still running stay.
void PageChannel::forget_push_failures() {
    std::lock_guard lock(streams_->mutex);
    auto& streams = streams_->streams;
    for (auto it = streams.begin(); it != streams.end();) {
        it->second.failed = false;
        // Records with no pushes in flight are erased outright; records still outstanding keep
        // their count so that wait_pushes still waits for them.
        it = it->second.outstanding == 0 ? streams.erase(it) : std::next(it);
    }
}

void PageChannel::set_page_push(PagePush push) {
    {
        std::lock_guard lock(sink_mutex_);
        push_ = std::move(push);
        post_ = nullptr;
    }
    forget_push_failures();
}

void PageChannel::set_page_post(PagePost post) {
    {
        std::lock_guard lock(sink_mutex_);
        post_ = std::move(post);
        push_ = nullptr;
    }
    forget_push_failures();
}

bool PageChannel::push_script(const std::string& script) const {
    PagePush push;
    PagePost post;
    {
        std::lock_guard lock(sink_mutex_);
        // The sink is copied under the lock and called outside it, so a slow push or post does not
        // hold sink_mutex_ against other threads or a sink change.
        if (post_)
            post = post_;
        else
            push = push_;
    }
    PushStreams& s = *streams_;
    const std::thread::id me = std::this_thread::get_id();
    if (!post) {
        const bool delivered = push ? push(script) : false;
        if (!delivered) {
            std::lock_guard lock(s.mutex);
            s.streams[me].failed = true;
        }
        return delivered;
    }
    {
        std::lock_guard lock(s.mutex);
        PushStreams::Stream& stream = s.streams[me];
        // Once this thread has a failure, later pushes are refused without being handed over,
        // until the failures are forgotten or the record is settled away.
        if (stream.failed) return false;
        ++stream.outstanding;
    }
    auto done = [streams = streams_, me](bool delivered) {
        {
            std::lock_guard lock(streams->mutex);
            PushStreams::Stream& stream = streams->streams[me];
            --stream.outstanding;
            if (!delivered) stream.failed = true;
        }
        streams->settled.notify_all();
    };
    try {
        post(script, std::move(done));
    } catch (...) {
        std::lock_guard lock(s.mutex);
        PushStreams::Stream& stream = s.streams[me];
        --stream.outstanding;
        stream.failed = true;
        return false;
    }
    return true;
}

bool PageChannel::wait_pushes() const {
    PushStreams& s = *streams_;
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock lock(s.mutex);
    s.settled.wait(lock, [&] {
        const auto it = s.streams.find(me);
        return it == s.streams.end() || it->second.outstanding == 0;
    });
    const auto it = s.streams.find(me);
    return it == s.streams.end() || !it->second.failed;
}

void PageChannel::settle(bool forget) const noexcept {
    (void)wait_pushes();
    if (!forget) return;
    PushStreams& s = *streams_;
    std::lock_guard lock(s.mutex);
    s.streams.erase(std::this_thread::get_id());
}

}  // namespace app
