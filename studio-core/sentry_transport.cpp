// The HTTP transport of the crash-report client: one thread posts queued envelopes in order.
// The queue is bounded (a flood of reports drops the newest rather than growing), a refusal
// for too many requests silences sending for the time the service asks, and the thread is
// stopped and joined when the transport goes away, aborting a post in progress.
#include "studio-core/sentry_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace studio_core::sentry {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long CONNECT_TIMEOUT_SECONDS = 10;
constexpr long TRANSFER_TIMEOUT_SECONDS = 30;
// Used for a 429 answer without a usable Retry-After value.
constexpr auto DEFAULT_RETRY_AFTER = std::chrono::seconds(60);
// Caps the pause: a requested 7200 seconds becomes 3600.
constexpr auto LONGEST_RETRY_AFTER = std::chrono::hours(1);

// The global set-up of curl must come before its handles are used and must not run twice at once;
// call_once ensures both for any number of transports.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one post learned: header() fills retry_after while the transfer runs, and post() reads the
// status once it has succeeded.
struct Answer {
    long status = 0;
    std::optional<std::chrono::seconds> retry_after;
};

class HttpTransport final : public Transport {
public:
    HttpTransport(const Dsn& dsn, std::string client_version)
        : url_(dsn.envelope_url()),
          auth_(dsn.auth_header(client_version)),
          agent_(std::string(SDK_NAME) + "/" + client_version),
          protocol_(dsn.scheme) {
        init_curl_once();
        // Started in the constructor body, when every member run() touches is already initialised.
        thread_ = std::thread([this] { run(); });
    }

    // stopping_ changes under the mutex so that run() cannot test it, miss the notification and
    // then sleep for good. stop_ reaches a post that is running without the lock. The join must
    // finish before the members go, since run() uses them until its end.
    ~HttpTransport() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_.store(true);
        wake_.notify_all();
        thread_.join();
    }

    // True means queued, not delivered. The limit counts waiting envelopes only; the one being
    // posted has already left the queue.
    bool send(std::string envelope) override {
        std::lock_guard lock(mutex_);
        if (stopping_ || queue_.size() >= TRANSPORT_QUEUE_LIMIT) return false;
        queue_.push_back(std::move(envelope));
        wake_.notify_all();
        return true;
    }

    // True once nothing is waiting or being posted, which also holds when envelopes were dropped
    // or their posts failed; false when the limit passes first.
    bool flush(std::chrono::milliseconds limit) override {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, limit, [this] { return queue_.empty() && !posting_; });
    }

private:
    // Holds the lock except while posting, so send() and flush() do not wait for the network.
    void run() {
        CURL* curl = curl_easy_init();
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Envelopes still queued at this point are discarded below; a caller that wants them
            // sent must flush before destroying the transport.
            if (stopping_) break;
            std::string envelope = std::move(queue_.front());
            queue_.pop_front();
            // Set under the same lock as the pop; otherwise flush() could see an empty queue and
            // return before this envelope was posted.
            posting_ = true;
            bool silenced = Clock::now() < silenced_until_;
            lock.unlock();

            // While the service asked for a pause, envelopes are dropped, not held.
            std::optional<Answer> answer;
            // Without a curl handle the queue is still drained, so flush() does not hang.
            if (curl && !silenced) answer = post(curl, envelope);

            lock.lock();
            if (answer && answer->status == 429) {
                auto pause = std::min<Clock::duration>(
                    answer->retry_after.value_or(DEFAULT_RETRY_AFTER), LONGEST_RETRY_AFTER);
                silenced_until_ = Clock::now() + pause;
            }
            posting_ = false;
            idle_.notify_all();
        }
        // Clearing both conditions lets a waiting flush() return instead of sitting out its limit.
        queue_.clear();
        posting_ = false;
        idle_.notify_all();
        lock.unlock();
        if (curl) curl_easy_cleanup(curl);
    }

    // Swallows the response body. Returning less than the full size would make curl fail the
    // transfer.
    static std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
        return size * count;
    }

    // Called by curl for each header line. The bytes are not null-terminated, so the name is
    // compared by index, ignoring ASCII case, and the value is copied before it is parsed.
    static std::size_t header(char* data, std::size_t size, std::size_t count, void* target) {
        std::string_view line(data, size * count);
        constexpr std::string_view NAME = "retry-after:";
        if (line.size() > NAME.size()) {
            bool same = true;
            for (std::size_t i = 0; i < NAME.size() && same; ++i) {
                char c = line[i];
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                same = c == NAME[i];
            }
            if (same) {
                // "Retry-After: 120" gives 120, as strtol skips the space and stops at the line
                // end. A date gives 0, which leaves the field empty and so selects the default
                // pause.
                long seconds = std::strtol(std::string(line.substr(NAME.size())).c_str(), nullptr, 10);
                if (seconds > 0) static_cast<Answer*>(target)->retry_after = std::chrono::seconds(seconds);
            }
        }
        return size * count;
    }

    // A non-zero result makes curl abort the transfer, and post() then returns nothing.
    static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<HttpTransport*>(self)->stop_.load() ? 1 : 0;
    }

    // Returns nothing when the transfer itself failed; an HTTP error status is still an answer.
    // The reset clears the options of the previous post but keeps the handle's open connections
    // for reuse.
    std::optional<Answer> post(CURL* curl, const std::string& envelope) {
        Answer answer;
        curl_easy_reset(curl);
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
        headers = curl_slist_append(headers, auth_.c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocol_.c_str());
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps curl from using signals for timeouts, which is unsafe in a program with several
        // threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, TRANSFER_TIMEOUT_SECONDS);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, agent_.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // curl keeps only this pointer, so the envelope must outlive the perform call. The
        // explicit size lets it contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpTransport::discard);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpTransport::header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
        // Progress callbacks are off by default; without this line stop_ would not be looked at
        // during a transfer.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &HttpTransport::progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        CURLcode result = curl_easy_perform(curl);
        if (result == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        // The handle outlives the list, so it must let go of the pointer before the list is freed.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        if (result != CURLE_OK) return std::nullopt;
        return answer;
    }

    const std::string url_;
    const std::string auth_;
    const std::string agent_;
    const std::string protocol_;

    std::mutex mutex_;  // guards queue_, posting_, stopping_ and silenced_until_
    std::condition_variable wake_;  // work arrived or stopping
    std::condition_variable idle_;  // the queue ran empty
    std::deque<std::string> queue_;
    bool posting_ = false;
    bool stopping_ = false;
    Clock::time_point silenced_until_{};
    std::atomic<bool> stop_{false};  // read by curl's progress callback without the lock
    std::thread thread_;
};

}  // namespace

std::shared_ptr<Transport> http_transport(const Dsn& dsn, std::string client_version) {
    return std::make_shared<HttpTransport>(dsn, std::move(client_version));
}

}  // namespace studio_core::sentry
