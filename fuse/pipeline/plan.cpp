// The fusion plan: one TensorJob per output tensor with its sources, rule and stored type; tensor seeds; and
// the row split of a chunk over worker threads. Reads only metadata and must never touch tensor bytes.
#include "plan.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "pipeline/writer.h"
#include "random.h"

namespace cuvara {
namespace {

int32_t dims_of(const std::array<int64_t, 4> & ne) {
    int32_t n = 1;
    for (int32_t d = 0; d < 4; ++d)
        if (ne[size_t(d)] > 1) n = d + 1;
    return n;
}

TensorJob make_job(const SourceModel & from, int64_t tensor, const std::string & name, int64_t block,
                   const Recipe & recipe, int32_t n_layers_out) {
    TensorJob job;
    job.name = name;
    job.ne = from.tensor_ne(tensor);
    job.n_dims = dims_of(job.ne);
    job.planned_type = from.tensor_type(tensor);
    job.out_type = output_type_for(name, job.n_dims, job.ne[0], job.planned_type, recipe.output);
    const SelectedRule sel = select_rule(recipe, name, int(block), n_layers_out);
    job.rule = resolve_ramp(sel.rule, int(block), sel.first, sel.last);
    return job;
}

}  // namespace

std::vector<TensorJob> plan_jobs(const SourceList & sources, const Recipe & recipe, int32_t n_layers_out) {
    std::vector<TensorJob> jobs;
    const SourceModel & base = sources[0];
    if (recipe.stack.empty()) {
        const int64_t n = gguf_get_n_tensors(base.gguf);
        for (int64_t t = 0; t < n; ++t) {
            const std::string name = gguf_get_tensor_name(base.gguf, t);
            const int64_t block = block_number(name);
            TensorJob job = make_job(base, t, name, block, recipe, n_layers_out);
            MatchResult m = match_sources(sources, name, block, job.ne);
            job.source_tensor = std::move(m.source_tensor);
            job.fallback = m.fallback;
            jobs.push_back(std::move(job));
        }
        return jobs;
    }
    for (PlannedTensor & p : plan_stack(sources, recipe)) {
        const bool stacked = p.source >= 0;
        const SourceModel & from = stacked ? sources[size_t(p.source)] : base;
        const int64_t tensor = stacked ? p.source_tensor[size_t(p.source)] : base.tensor_index.at(p.name);
        TensorJob job = make_job(from, tensor, p.name, p.block, recipe, n_layers_out);
        job.source_tensor = std::move(p.source_tensor);
        job.fallback = p.fallback;
        job.stack_source = p.source;
        jobs.push_back(std::move(job));
    }
    return jobs;
}

uint64_t name_hash(const std::string & name) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

uint64_t tensor_seed(uint64_t recipe_seed, const std::string & name) { return mix(recipe_seed ^ mix(name_hash(name))); }

namespace {

// Threads kept for the rest of the program, so that a split starts none: a thread costs little to start on Linux
// but milliseconds under Wine, and a blend splits its rows hundreds of times. One split uses the pool at a time;
// a split that finds it taken (another caller's) starts threads of its own.
class RowPool {
public:
    static RowPool & instance() {
        static RowPool * pool = new RowPool;  // never destroyed: its threads wait on it until the process ends
        return *pool;
    }

    // Runs every task, the first on the calling thread and each other one on a thread of the pool, and returns
    // when all have ended; false, with nothing run, when another split holds the pool or no thread can be added.
    // Tasks must not throw.
    bool run(const std::vector<std::function<void()>> & tasks) {
        std::unique_lock<std::mutex> mine(busy_, std::try_to_lock);
        if (!mine.owns_lock() || tasks.empty()) return false;
        const size_t helpers = tasks.size() - 1;
        try {
            // a new thread starts from the current round, so that it takes part in the next one
            for (; threads_ < helpers; ++threads_)
                std::thread([this, index = threads_ + 1, seen = round_] { serve(index, seen); }).detach();
        } catch (const std::system_error &) {
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(lock_);
            tasks_ = &tasks;
            pending_ = helpers;
            ++round_;
        }
        wake_.notify_all();
        tasks[0]();
        std::unique_lock<std::mutex> lock(lock_);
        finished_.wait(lock, [this] { return pending_ == 0; });
        tasks_ = nullptr;
        return true;
    }

private:
    void serve(size_t index, uint64_t seen) {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            wake_.wait(lock, [&] { return round_ != seen; });
            seen = round_;
            // a round with fewer tasks than threads, or one that ended before this thread woke
            if (!tasks_ || index >= tasks_->size()) continue;
            const std::function<void()> & task = (*tasks_)[index];
            lock.unlock();
            task();
            lock.lock();
            if (--pending_ == 0) finished_.notify_one();
        }
    }

    std::mutex busy_;       // held by the split using the pool; guards threads_
    size_t threads_ = 0;
    std::mutex lock_;       // guards what follows
    std::condition_variable wake_, finished_;
    const std::vector<std::function<void()>> * tasks_ = nullptr;
    size_t pending_ = 0;    // tasks of this round still running on pool threads
    uint64_t round_ = 0;    // changed under both locks
};

}  // namespace

void split_rows(int64_t n, int32_t threads, const std::function<void(int64_t, int64_t)> & fn) {
    const int64_t t = std::max<int64_t>(1, std::min<int64_t>(n, threads));
    if (t == 1) {
        fn(0, n);
        return;
    }
    const int64_t per = (n + t - 1) / t;
    std::vector<std::exception_ptr> errors(static_cast<size_t>(t));
    std::vector<std::function<void()>> tasks;
    for (int64_t i = 0; i < t; ++i) {
        const int64_t first = i * per, end = std::min(n, (i + 1) * per);
        if (first >= end) continue;
        tasks.push_back([&fn, &errors, i, first, end] {
            try {
                fn(first, end);
            } catch (...) {
                errors[size_t(i)] = std::current_exception();
            }
        });
    }
    if (!RowPool::instance().run(tasks)) {
        std::vector<std::thread> workers;
        std::string start_failure;
        for (const std::function<void()> & task : tasks) {
            try {
                workers.emplace_back(task);
            } catch (const std::system_error & e) {
                start_failure = std::string("thread constructor failed: ") + e.what();
                break;
            }
        }
        for (std::thread & w : workers) w.join();
        if (!start_failure.empty()) throw FuseError(start_failure);
    }
    for (const std::exception_ptr & e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace cuvara
