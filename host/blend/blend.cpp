// "cuvara.blend", the doBlend task and "cuvara.random".
#include "blend.h"
#include "core/text.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "cellar/paths.h"
#include "core/pattern.h"
#include "children.h"
#include "jobs.h"
#include "pipeline/output_types.h"  // the fuse tool's own list
#include "core/paths.h"
#include "platform.h"

namespace cuvara {

namespace {

constexpr size_t nameLimit = 80;  // bytes
constexpr auto randomLimit = std::chrono::seconds(60);

struct BlendPatterns {
    Pattern progress{R"(^\s*(\d+)%\s+(.*))"};
    Pattern counts{R"(tensors=(\d+) params=(\d+) fallback=(\d+) layers=(\d+) bytes=(\d+) time=([\d.]+)s)"};
    Pattern alone{R"(time=[\d.]+s alone=(\d+))"};  // a tool that does not say it leaves it unknown
    Pattern verdict{R"(^(OK|FAILED): (.*)$)", true};
    Pattern ownHeader{R"(^\s*(name|out)\s)"};
    Pattern integer{R"(^[+-]?[0-9]+$)"};
    Pattern recipeLine{R"(^recipe line ([0-9]+): (.*)$)"};
};

const BlendPatterns & patterns() {
    static const BlendPatterns p;
    return p;
}

// A source list element in its default text form.
std::string elementText(const Json & v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return numberText(v.get<double>());
    return v.dump();
}

// Resolves the "sources" argument; `none` is the error when there is no list or it is empty.
std::string resolveSources(const Json & args, const char * none, std::vector<std::string> & out) {
    auto it = args.find("sources");
    if (it == args.end() || !it->is_array() || it->empty()) return none;
    for (const Json & v : *it) {
        SafePath p = safeModel(elementText(v));
        if (!p.error.empty()) return p.error;
        out.push_back(p.path);
    }
    return "";
}

long long parseInt(const std::string & s, bool & ok) {
    errno = 0;
    char * end = nullptr;
    long long v = strtoll(s.c_str(), &end, 10);
    ok = errno == 0 && end && *end == '\0';
    return v;
}

long long toInt(const std::string & s) {
    bool ok = false;
    long long v = parseInt(s, ok);
    return ok ? v : 0;
}

Json resultObject(const std::string & out) {
    std::vector<std::string> m = patterns().counts.match(out);
    if (m.empty()) return Json::object();
    Json r = Json::object();
    r["tensors"] = toInt(m[1]);
    r["params"] = toInt(m[2]);
    r["fallback"] = toInt(m[3]);
    r["layers"] = toInt(m[4]);
    r["bytes"] = toInt(m[5]);
    char * end = nullptr;
    double secs = strtod(m[6].c_str(), &end);
    r["secs"] = end && *end == '\0' ? secs : 0.0;
    if (std::vector<std::string> a = patterns().alone.match(out); !a.empty()) r["alone"] = toInt(a[1]);
    return r;
}

// Deletes what a stopped tool may have left: the output and the file it writes through.
void removeOutput(const std::string & out) {
    platform::removeFile(out);
    platform::removeFile(out + ".tmp");
}

// The run task: progress from standard error, verdict and counts from standard output.
void doBlend(const std::string & id, const Context & ctx, std::vector<std::string> args, NameReservation out,
             const AssembledRecipe & recipe) {
    Command cmd = command(ctx, programPath("cuvara-fuse"), std::move(args));
    cmd.out = Output::pipe;
    cmd.err = Output::pipe;
    Child::Started s = start(cmd);
    if (!s.child) {
        if (ctx.done()) push(id, Json{{"state", JobState::cancelled}});  // cancelled before the tool could start
        else push(id, Json{{"state", JobState::error}, {"error", s.error}});
        return;
    }
    adopt(s.child);

    // Progress pieces on standard error end at a carriage return or a line feed; the verdict and counts are read
    // from the whole standard output at the end.
    std::string stdoutText, line;
    drainOutput(*s.child, [&](const char * d, size_t n) { stdoutText.append(d, n); },
                [&](const char * d, size_t n) {
                    for (size_t k = 0; k < n; ++k) {
                        char c = d[k];
                        if (c != '\r' && c != '\n') {
                            line += c;
                            continue;
                        }
                        std::vector<std::string> m = patterns().progress.match(line);
                        if (!m.empty())
                            push(id, Json{{"done", toInt(m[1])}, {"total", 100}, {"stage", trimBlanks(m[2])}});
                        line.clear();
                    }
                });
    Exit exit = s.child->wait();

    if (ctx.done()) {
        removeOutput(out.path());
        push(id, Json{{"state", JobState::cancelled}});
        return;
    }
    Json result = resultObject(stdoutText);
    std::vector<std::string> verdict = patterns().verdict.match(stdoutText);
    if (!exit.ok()) {
        removeOutput(out.path());
        std::string error = !verdict.empty() ? scriptError(verdict[2], recipe) : trimBlanks(stdoutText);
        if (error.empty()) error = "blend failed";
        push(id, Json{{"state", JobState::error}, {"error", error}, {"result", result}});
        return;
    }
    push(id, Json{{"state", JobState::done},
                  {"done", 100},
                  {"total", 100},
                  {"path", platform::pagePath(out.path())},
                  {"message", verdict.empty() ? "" : verdict[2]},
                  {"result", result}});
}

Reply blend(const Json & args) {
    BlendPlan plan;
    std::string err = planBlend(args, plan);
    if (!err.empty()) return Reply::fail(err);
    makeCellar();
    NameReservation out = uniqReserved(plan.name);
    std::vector<std::string> cmdArgs = {"-e", plan.recipe.text, "-o", out.path()};
    cmdArgs.insert(cmdArgs.end(), plan.sources.begin(), plan.sources.end());
    // "base": grape 1, which the page pours beside the new blend to compare the two; "sources": every grape in
    // order, so that a page opened later can still prove the blend against them; "at": when it started
    // (seconds since 1970), which tells a page opened later the newest blend
    Json grapes = Json::array();
    for (const std::string & g : plan.sources) grapes.push_back(platform::pagePath(g));
    auto at = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    NewJob job = newJob("blend", Json{{"title", plan.name}, {"out", platform::pagePath(out.path())}, {"grapes", plan.sources.size()},
                                      {"base", plan.sources.empty() ? "" : platform::pagePath(plan.sources.front())},
                                      {"sources", grapes}, {"at", static_cast<int64_t>(at)}});
    auto reserved = std::make_shared<NameReservation>(std::move(out));
    runJob(job, [job, cmdArgs = std::move(cmdArgs), reserved, recipe = std::move(plan.recipe)] {
        doBlend(job.id, job.ctx, cmdArgs, std::move(*reserved), recipe);
    });
    return Reply::ok(job.id);
}

Reply randomRecipe(const Json & args) {
    std::vector<std::string> sources;
    std::string err = resolveSources(args, "pick grapes first", sources);
    if (!err.empty()) return Reply::fail(err);
    double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch()).count());
    double seedValue = num(args, "seed", now);
    long long seed = clampToInt64(seedValue);
    if (seed == 0) seed = 1;
    std::string type = argString(args, "type");
    if (type.empty()) type = "q8_0";
    std::vector<std::string> cmdArgs = {"--dry", "--random", std::to_string(seed), "--type", type};
    cmdArgs.insert(cmdArgs.end(), sources.begin(), sources.end());
    Collected c = collect(command(Context::withTimeout(randomLimit), programPath("cuvara-fuse"), cmdArgs));
    if (!c.startError.empty()) return Reply::fail(c.startError);
    if (!c.exit.ok()) return Reply::fail(c.exit.describe());
    return Reply::ok(c.out);
}

}  // namespace

AssembledRecipe assembleRecipe(const std::string & name, const std::string & type, const std::string & seed,
                               const std::string & recipe) {
    AssembledRecipe out;
    out.text = "name " + name + "\nout " + type + "\n";
    out.added = {"name"};
    for (char c : name) if (c == '\n') out.added.push_back("name");  // a name cannot shift the script's lines
    out.added.push_back("out");
    if (patterns().integer.match(seed).size()) {
        bool ok = false;
        long long v = parseInt(seed, ok);
        if (ok) {
            out.text += "seed " + std::to_string(v) + "\n";
            out.added.push_back("seed");
        }
    }
    // Lines are split on "\n" and joined again with it; the host's name and out lines win.
    bool first = true;
    int number = 0;
    size_t i = 0;
    for (;;) {
        size_t j = recipe.find('\n', i);
        std::string line = recipe.substr(i, j == std::string::npos ? std::string::npos : j - i);
        ++number;
        if (patterns().ownHeader.match(line).empty()) {
            if (!first) out.text += "\n";
            out.text += line;
            out.scriptLines.push_back(number);
            first = false;
        }
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return out;
}

std::string scriptError(const std::string & toolError, const AssembledRecipe & recipe) {
    std::vector<std::string> m = patterns().recipeLine.match(toolError);
    if (m.empty()) return toolError;
    bool ok = false;
    long long line = parseInt(m[1], ok);
    if (!ok || line < 1) return toolError;
    size_t at = static_cast<size_t>(line - 1);
    if (at < recipe.added.size()) {
        return "the " + recipe.added[at] + " line Cuvara puts in front of your script: " + m[2];
    }
    at -= recipe.added.size();
    if (at < recipe.scriptLines.size()) return "script line " + std::to_string(recipe.scriptLines[at]) + ": " + m[2];
    return toolError;
}

std::string planBlend(const Json & args, BlendPlan & plan) {
    std::string err = resolveSources(args, "pick at least one grape", plan.sources);
    if (!err.empty()) return err;
    plan.type = argString(args, "type");
    if (plan.type.empty()) plan.type = "q8_0";
    bool known = false;
    for (const char * p : kOutputTypeKeywords) known = known || plan.type == p;
    if (!known) return "unknown precision";
    plan.name = trimBlanks(argString(args, "name"));
    if (plan.name.empty()) plan.name = "Cuvara blend";
    plan.name = firstBytes(plan.name, nameLimit);
    plan.recipe = assembleRecipe(plan.name, plan.type, argString(args, "seed"), argString(args, "recipe"));
    return "";
}

void registerBlendMethods(MethodTable & table) {
    patterns();  // compiled before serving: a pattern that does not compile stops the start
    table.add("cuvara.blend", blend);
    table.add("cuvara.random", randomRecipe);
}

}  // namespace cuvara
