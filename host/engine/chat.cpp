// Chat turns: the request body, the relay task that turns the server's stream into events, and the map of
// running turns that "cuvara.stop" cancels. chatLock guards only that map; the relay publishes with no
// lock held, and each turn's "cuvara-done" is its last event.
#include "chat.h"
#include "core/text.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "context.h"
#include "core/threads.h"
#include "events.h"
#include "launcher.h"
#include "server_process.h"
#include "spread.h"

namespace cuvara {

const char * const noModelMessage = "no model is loaded \xe2\x80\x94 pick a bottle first";
const char * const noSecondModelMessage = "no bottle is poured in the second glass";
const char * const unreadableReplyNote =
    "the engine could not read this reply back as a chat message; the text is as written";

namespace {

// How long a page load may go without an event stream before its turns are stopped: long enough for the
// page's own reconnection (a second after a failure), short enough that a reload does not leave the
// engine busy with a reply nobody reads. $CUVARA_PAGE_GRACE_MS changes it.
std::chrono::milliseconds pageGrace() {
    static const std::chrono::milliseconds grace = [] {
        const char * v = getenv("CUVARA_PAGE_GRACE_MS");
        long ms = v ? atol(v) : 0;
        return std::chrono::milliseconds(ms > 0 ? ms : 5000);
    }();
    return grace;
}

constexpr auto batchInterval = std::chrono::milliseconds(40);
constexpr size_t errorBodyKept = 65536;  // bytes of a refusal body kept while reading (the message keeps 300)

// The start of the refusal llama-server sends, in place of its last chunk, when its chat-format parser cannot
// read the finished reply back (stray markers, text that does not fit the template's format): the text has
// streamed already and stands as written.
constexpr std::string_view unreadableReplyError = "The model produced output that does not match the expected";

// A running turn: what cancels it, and the server it talks to (one request at a time each).
struct RunningTurn {
    Context ctx;
    const ServerProcess * server;
};
std::mutex chatLock;
std::map<std::string, RunningTurn> chatCancels;

bool decimalInteger(const std::string & s, int64_t & out) {
    const char * first = s.data();
    const char * last = first + s.size();
    if (first != last && *first == '+') ++first;
    if (first == last || *first == '+') return false;
    auto r = std::from_chars(first, last, out);
    return r.ec == std::errc() && r.ptr == last;
}

double millis(ChatStream::Clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) / 1000.0;
}

// A JSON member that must be a string or null (or absent) to count as the chunk's shape.
bool textOrNull(const Json & object, const char * key, std::string & out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

struct Choice {
    std::string content, reasoning, finish;
};

// The chunk's shape: `timings` an object (or null), `choices` a list of objects whose `delta` is an object
// with text `content` and `reasoning_content`, and whose `finish_reason` is text. Anything else is skipped.
bool decodeChunk(const Json & chunk, std::vector<Choice> & choices, Json & timings) {
    if (!chunk.is_object()) return false;
    if (auto t = chunk.find("timings"); t != chunk.end() && !t->is_null()) {
        if (!t->is_object()) return false;
        timings = *t;
    }
    auto list = chunk.find("choices");
    if (list == chunk.end() || list->is_null()) return true;
    if (!list->is_array()) return false;
    for (const Json & c : *list) {
        if (!c.is_object()) return false;
        Choice choice;
        if (!textOrNull(c, "finish_reason", choice.finish)) return false;
        if (auto d = c.find("delta"); d != c.end() && !d->is_null()) {
            if (!d->is_object()) return false;
            if (!textOrNull(*d, "content", choice.content) || !textOrNull(*d, "reasoning_content", choice.reasoning))
                return false;
        }
        choices.push_back(std::move(choice));
    }
    return true;
}

// What each recent turn has streamed and how it ended, for a page that did not see it stream: the page that
// asked for it was reloaded mid-reply, or another window shows the same chat ("cuvara.turn"). Every running
// turn is kept, and the last `endedTurnsKept` that ended. Written just before the event it matches is
// published, so a page told of an event finds the record at least as far on.
struct TurnRecord {
    std::string content, think;
    bool running = true;
    Json end;  // the "cuvara-done" detail without its id
};
constexpr size_t endedTurnsKept = 64;
std::mutex turnsLock;
std::map<std::string, TurnRecord> turns;
std::deque<std::string> endedTurns;  // oldest first

void turnBegun(const std::string & id) {
    std::lock_guard<std::mutex> lock(turnsLock);
    if (auto it = turns.find(id); it != turns.end() && !it->second.running)
        endedTurns.erase(std::remove(endedTurns.begin(), endedTurns.end(), id), endedTurns.end());
    turns[id] = TurnRecord{};
}

// A batch of reply pieces: kept with the turn, then published.
void publishParts(const std::string & id, Json parts) {
    {
        std::lock_guard<std::mutex> lock(turnsLock);
        if (auto it = turns.find(id); it != turns.end())
            for (const Json & p : parts) {
                it->second.content += p.value("t", "");
                it->second.think += p.value("r", "");
            }
    }
    emit("cuvara-token", Json{{"id", id}, {"parts", std::move(parts)}});
}

// The end of a turn, the one place its result is written: an error text is kept as job records keep theirs.
void publishDone(Json detail) {
    auto error = detail.find("error");
    if (error != detail.end() && error->is_string()) *error = keptError(error->get<std::string>());
    {
        std::string id = detail.value("id", "");
        std::lock_guard<std::mutex> lock(turnsLock);
        if (auto it = turns.find(id); it != turns.end() && it->second.running) {
            it->second.running = false;
            it->second.end = detail;
            it->second.end.erase("id");
            endedTurns.push_back(id);
            while (endedTurns.size() > endedTurnsKept) {
                turns.erase(endedTurns.front());
                endedTurns.pop_front();
            }
        }
    }
    emit("cuvara-done", detail);
}

// How long a reading may go on after its server has ended: what the server wrote before it ended has arrived
// by then. (Under Wine a connection to a killed server is not always seen to close.)
constexpr auto afterServerEnd = std::chrono::seconds(1);

// Watches one turn while it runs, on a task of its own:
// - its server: once the process has ended, the reading is cut (`cut`) after `afterServerEnd`, whether or
//   not the connection was seen to close;
// - its spread server's silence (`StallWatch`): the server has been stopped, and the request goes with it
//   (`cut`);
// - the page load the turn was started from: once it has had no event stream open for the grace, nobody
//   reads the reply, and the turn is stopped (`gone`) so that the engine is free for the next one.
class TurnWatch {
public:
    TurnWatch(std::shared_ptr<ServerProcess> server, StallWatch & stall, std::string page, std::function<void()> cut,
              std::function<void()> gone)
        : server_(std::move(server)), stall_(stall), page_(std::move(page)), cut_(std::move(cut)), gone_(std::move(gone)) {
        thread_ = std::thread([this] { guarded("turn-watch", [this] { run(); }); });
    }
    ~TurnWatch() { finish(); }

    void touch() { stall_.touch(); }
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    using Clock = std::chrono::steady_clock;
    void run() {
        const auto begun = Clock::now();
        const auto grace = pageGrace();
        std::optional<Clock::time_point> ended;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!changed_.wait_for(lock, std::chrono::milliseconds(200), [this] { return finished_; })) {
            lock.unlock();
            if (!ended && server_->hasExited()) ended = Clock::now();
            if ((ended && Clock::now() - *ended >= afterServerEnd) || stall_.stalled()) {
                cut_();
                return;
            }
            auto absent = pageAbsence(page_, begun);
            if (absent && *absent >= grace) {
                gone_();
                return;
            }
            lock.lock();
        }
    }
    std::shared_ptr<ServerProcess> server_;
    StallWatch & stall_;
    std::string page_;
    std::function<void()> cut_, gone_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    std::thread thread_;
};

void relay(const std::string & id, const std::shared_ptr<ServerProcess> & server, int stall, const std::string & page,
           bool behind, const std::string & body, Context ctx) {
    const int port = server->port;
    const std::string key = server->apiKey;
    auto sent = ChatStream::Clock::now();
    ChatStream stream(sent);
    // another turn holds the server (it answers one request at a time): this one waits its turn
    if (behind) emit("cuvara-wait", Json{{"id", id}});
    auto client = std::make_shared<httplib::Client>("127.0.0.1", port);
    client->set_connection_timeout(10, 0);
    client->set_tcp_nodelay(true);  // the request goes out in two writes: no waiting on the first one's ack
    client->set_read_timeout(24 * 3600, 0);  // no limit of its own: only cancellation ends a turn
    client->set_write_timeout(24 * 3600, 0);
    // Stopping the client shuts its connection down; on Windows a wait for the first byte goes on unless the
    // breaker cancels it too.
    auto breaker = std::make_shared<platform::WaitBreaker>();
    client->set_socket_options([breaker](socket_t s) { breaker->watch(static_cast<platform::Socket>(s)); });
    auto stop = [client, breaker] {
        client->stop();
        breaker->breakOff();
    };
    int handle = ctx.onCancel(stop);
    StallWatch silence(server, stall);
    TurnWatch watch(server, silence, page, stop, [ctx] { ctx.cancel(); });

    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/chat/completions";
    req.set_header("Authorization", bearer(key).c_str());
    req.set_header("Content-Type", "application/json");
    req.body = body;
    int status = 0;
    std::string refusal;
    req.response_handler = [&](const httplib::Response & r) {
        watch.touch();
        status = r.status;
        return !ctx.done();
    };
    req.content_receiver = [&](const char * data, size_t n, uint64_t, uint64_t) {
        watch.touch();
        if (status != 200) {
            refusal.append(data, n);
            if (refusal.size() > 2 * errorBodyKept) refusal.erase(0, refusal.size() - errorBodyKept);
            return true;
        }
        auto now = ChatStream::Clock::now();
        bool more = stream.feed(data, n, now);
        Json due = stream.takeDue(now);
        if (!due.empty()) publishParts(id, std::move(due));
        return more && !ctx.done();
    };
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    client->send(req, res, err);  // how it ended is read from the status and the context below
    bool cancelled = ctx.done();
    ctx.forget(handle);
    watch.finish();
    breaker->release();
    // A reading that ended without "[DONE]" or the server's own error: its server may have ended. One the
    // host stopped ends the turn as stopped; one that ended by itself fails the turn with the reason, never
    // as a quiet finish.
    bool cut = !cancelled && (status == 0 || status == 200) && !stream.over() && stream.serverError().empty();
    std::string why;
    ServerEnd end = cut ? serverEnd(server, why) : ServerEnd::running;
    if (end == ServerEnd::stopped) cancelled = true;

    if (status == 0) {  // no reply at all
        if (cancelled) publishDone(Json{{"id", id}, {"stats", Json{{"finish", "stopped"}}}});
        else if (end == ServerEnd::died) publishDone(Json{{"id", id}, {"error", why}});
        else publishDone(Json{{"id", id}, {"error", httplib::to_string(err)}});
    } else if (status != 200) {
        publishDone(Json{{"id", id}, {"error", refusal}});
    } else {
        // a read error or a cancellation ends the reading like the end of the body does
        Json rest = stream.takeAll();
        if (!rest.empty()) publishParts(id, std::move(rest));
        if (end == ServerEnd::died)
            publishDone(Json{{"id", id}, {"error", why}});
        else if (!stream.serverError().empty() && !cancelled && !stream.unreadableEnd())
            publishDone(Json{{"id", id}, {"error", stream.serverError()}});
        else publishDone(Json{{"id", id}, {"stats", stream.stats(ChatStream::Clock::now(), cancelled)}});
    }
}

}  // namespace

Json chatRequestBody(const Json & messages, const Json & params) {
    Json p = params.is_object() ? params : Json::object();
    Json body = Json::object();
    body["messages"] = messages;
    body["stream"] = true;
    body["stream_options"] = Json{{"include_usage", true}};
    body["timings_per_token"] = false;
    body["temperature"] = num(p, "temperature", 0.7);
    body["top_p"] = num(p, "top_p", 0.95);
    body["top_k"] = clampToInt64(num(p, "top_k", 40));
    body["min_p"] = num(p, "min_p", 0.05);
    body["repeat_penalty"] = num(p, "repeat_penalty", 1.05);
    body["max_tokens"] = clampToInt64(num(p, "max_tokens", 2048));
    body["cache_prompt"] = true;
    std::string seedText = argString(p, "seed");
    int64_t seed = 0;
    if (!seedText.empty() && seedText != "-1" && decimalInteger(seedText, seed)) body["seed"] = seed;
    if (auto t = p.find("think"); t != p.end() && t->is_boolean())
        body["chat_template_kwargs"] = Json{{"enable_thinking", t->get<bool>()}};
    return body;
}

bool ChatStream::feed(const char * data, size_t n, Clock::time_point now) {
    if (over_) return false;
    pendingBytes_.append(data, n);
    size_t from = 0;
    for (;;) {
        size_t nl = pendingBytes_.find('\n', from);
        if (nl == std::string::npos) break;
        std::string line = trimBlanks(pendingBytes_.substr(from, nl - from));
        from = nl + 1;
        if (!startsWith(line, "data:")) continue;
        if (!payload(trimBlanks(line.substr(5)), now)) {
            over_ = true;
            pendingBytes_.clear();
            return false;
        }
    }
    pendingBytes_.erase(0, from);
    if (pendingBytes_.size() > maxLine) {  // a line this long is not a chunk: stop reading
        over_ = true;
        pendingBytes_.clear();
        return false;
    }
    return true;
}

bool ChatStream::payload(const std::string & text, Clock::time_point now) {
    if (text == "[DONE]") return false;
    Json chunk = Json::parse(text, nullptr, false);
    std::vector<Choice> choices;
    Json timings = nullptr;
    if (chunk.is_discarded() || !decodeChunk(chunk, choices, timings)) return true;
    // A server that fails mid-reply sends {"error": {"message": ...}} and ends the stream without timings.
    if (auto e = chunk.find("error"); e != chunk.end() && !e->is_null()) {
        auto m = e->is_object() ? e->find("message") : e->end();
        serverError_ = m != e->end() && m->is_string() ? m->get<std::string>() : e->is_string() ? e->get<std::string>() : e->dump();
    }
    for (const Choice & c : choices) {
        if (!c.finish.empty()) finish_ = c.finish;
        if (c.content.empty() && c.reasoning.empty()) continue;
        if (!firstDelta_) firstDelta_ = now;
        pending_.push_back(Json{{"t", c.content}, {"r", c.reasoning}});
        ++chunks_;
    }
    if (!timings.is_null()) timings_ = std::move(timings);
    return true;
}

bool ChatStream::unreadableEnd() const {
    return chunks_ > 0 && std::string_view(serverError_).substr(0, unreadableReplyError.size()) == unreadableReplyError;
}

Json ChatStream::takeDue(Clock::time_point now) {
    if (pending_.empty()) return Json::array();
    if (lastEvent_ && now - *lastEvent_ <= batchInterval) return Json::array();
    lastEvent_ = now;
    return takeAll();
}

Json ChatStream::takeAll() {
    Json parts = Json::array();
    parts.swap(pending_);
    return parts;
}

Json ChatStream::stats(Clock::time_point end, bool cancelled) {
    if (!firstDelta_) firstDelta_ = end;
    Json s = Json::object();
    s["ttft"] = millis(*firstDelta_ - sent_);
    s["secs"] = millis(end - sent_);
    s["chunks"] = chunks_;
    s["finish"] = !finish_.empty() ? finish_ : cancelled ? "stopped" : "stop";
    bool unreadable = unreadableEnd();
    auto field = [&](const char * key) { return timings_.contains(key) ? timings_[key] : Json(nullptr); };
    if (timings_.is_object()) {
        s["prompt_n"] = field("prompt_n");
        s["prompt_tps"] = field("prompt_per_second");
        s["gen_n"] = field("predicted_n");
        s["tps"] = field("predicted_per_second");
        s["draft_n"] = field("draft_n");
        s["draft_ok"] = field("draft_n_accepted");
    } else if (chunks_ > 0) {
        double since = std::max(0.01, std::chrono::duration<double>(end - *firstDelta_).count());
        s["tps"] = static_cast<double>(chunks_) / since;
        if (unreadable) s["gen_n"] = chunks_;  // the server's count went with its last chunk: the host's own
    }
    if (unreadable) s["note"] = unreadableReplyNote;
    return s;
}

Reply chatMethod(const Json & args) {
    std::shared_ptr<ServerProcess> server;
    int stall = 0;
    const int glass = readGlass(args);
    {
        std::lock_guard<std::mutex> lock(engineLock);
        const EngineState & state = glassState(glass);
        if (state.state != EngineStage::ready || !state.running())
            return Reply::fail(glass == secondGlass ? noSecondModelMessage : noModelMessage);
        server = state.server;
        stall = state.opts ? state.opts->stall : 0;
    }
    std::string body = compact(chatRequestBody(args.is_object() && args.contains("messages") ? args["messages"] : Json(nullptr),
                                               args.is_object() && args.contains("params") ? args["params"] : Json(nullptr)));
    std::string id = argString(args, "id");
    std::string page = argString(args, "page");
    if (id.empty()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch()).count();
        id = "c" + std::to_string(ms);
    }
    Context ctx = Context::background();
    bool behind = false;
    {
        std::lock_guard<std::mutex> lock(chatLock);
        // One turn per id, so that "cuvara.stop" and the turn's events name one turn only.
        if (chatCancels.count(id)) return Reply::fail("a reply with this id is already running");
        for (const auto & [other, turn] : chatCancels) behind = behind || turn.server == server.get();
        chatCancels.emplace(id, RunningTurn{ctx, server.get()});
    }
    turnBegun(id);
    std::thread([id, server, stall, page, behind, body, ctx] {
        // a relay that throws still ends its turn with one "cuvara-done"
        guarded("chat-relay", [&] { relay(id, server, stall, page, behind, body, ctx); },
                [&](const std::string & message) { publishDone(Json{{"id", id}, {"error", message}}); });
        std::lock_guard<std::mutex> lock(chatLock);
        chatCancels.erase(id);
    }).detach();
    return Reply::ok(id);
}

Reply turnMethod(const Json & args) {
    std::string id = argString(args, "id");
    std::lock_guard<std::mutex> lock(turnsLock);
    auto it = turns.find(id);
    if (it == turns.end()) return Reply::ok(nullptr);
    Json out = it->second.running ? Json::object() : it->second.end;
    out["content"] = it->second.content;
    out["think"] = it->second.think;
    out["running"] = it->second.running;
    return Reply::ok(out);
}

Reply stopMethod(const Json & args) {
    std::string id = argString(args, "id");
    std::optional<Context> ctx;
    {
        std::lock_guard<std::mutex> lock(chatLock);
        if (auto it = chatCancels.find(id); it != chatCancels.end()) ctx = it->second.ctx;
    }
    if (ctx) ctx->cancel();  // outside the lock: the cancel callback stops the request's connection
    return Reply::ok(true);
}

}  // namespace cuvara
