#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace plovtern::async {

// A move-only unit of work. Executors own their pending jobs; destroying a job
// that never ran releases whatever it captured (coroutine keep-alives included).
class Job {
public:
    Job() = default;

    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, Job> && std::invocable<std::remove_cvref_t<F>&>)
    Job(F&& f)  // NOLINT(google-explicit-constructor): jobs are written as lambdas
        : impl_(std::make_unique<Model<std::remove_cvref_t<F>>>(std::forward<F>(f))) {}

    Job(Job&&) noexcept = default;
    Job& operator=(Job&&) noexcept = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    void operator()() { impl_->call(); }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void call() = 0;
    };
    template <class F>
    struct Model final : Concept {
        template <class G>
        explicit Model(G&& g) : f(std::forward<G>(g)) {}
        void call() override { f(); }
        F f;
    };
    std::unique_ptr<Concept> impl_;
};

}  // namespace plovtern::async
