// The chat relay: "cuvara.chat" starts one streamed turn against the ready server of a glass, a task of its own reads
// the server's "data:" lines and publishes "cuvara-token" batches (at most one per 40 ms) and exactly one
// "cuvara-done" after the last of them; "cuvara.stop" cancels a turn. A turn that must wait behind another on
// the same server says so first ("cuvara-wait"); a turn whose page load has gone is stopped. "cuvara.turn" tells
// what a recent turn streamed, for a page that did not see it (a reload mid-reply).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "rpc.h"

namespace cuvara {

// The OpenAI-style request body for one turn, with the sampling defaults filled in.
Json chatRequestBody(const Json & messages, const Json & params);

// One turn's reading state, fed the server's response bytes as they arrive. Pure: the relay task supplies
// the clock and publishes what it returns.
class ChatStream {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t maxLine = 16 * 1048576;  // bytes; a longer line ends the reading

    explicit ChatStream(Clock::time_point sent) : sent_(sent) {}

    // Feeds response bytes; false once the reading is over ("[DONE]" or a line that is too long).
    bool feed(const char * data, size_t n, Clock::time_point now);
    // Decodes one "data:" payload (already trimmed); false for "[DONE]".
    bool payload(const std::string & text, Clock::time_point now);

    // Parts to publish now, if the 40 ms batching allows it (the first batch goes out at once). Empty
    // when nothing is due.
    Json takeDue(Clock::time_point now);
    Json takeAll();  // whatever is pending, regardless of time
    // The statistics at the end of the reading.
    Json stats(Clock::time_point end, bool cancelled);

    bool over() const { return over_; }
    // True when the server, after text had streamed, refused to read the finished reply back as a chat
    // message: the turn then ends as a whole one, its statistics carrying the host's own count and a note.
    bool unreadableEnd() const;
    // The message of an error the server sent inside the stream ("" when none): it gave up mid-reply.
    const std::string & serverError() const { return serverError_; }

private:
    Clock::time_point sent_;
    std::optional<Clock::time_point> firstDelta_, lastEvent_;
    std::string pendingBytes_;
    Json pending_ = Json::array();
    Json timings_ = nullptr;
    std::string finish_;
    std::string serverError_;
    int64_t chunks_ = 0;
    bool over_ = false;
};

Reply chatMethod(const Json & args);
Reply stopMethod(const Json & args);
// "cuvara.turn": {id} -> what the turn has streamed so far and whether it still runs
// ({"content", "think", "running"}, with the "stats" or "error" of its end once it has ended), or null for a
// turn this run of Cuvara does not know (never started, long forgotten, or from before a restart).
Reply turnMethod(const Json & args);

extern const char * const noModelMessage;
extern const char * const noSecondModelMessage;  // a turn for the second glass while it holds no bottle
extern const char * const unreadableReplyNote;   // the statistics' "note" of a reply kept as written

}  // namespace cuvara
