#pragma once

#include <memory>

#include "platform/async/Executor.hpp"

namespace plovtern::async {

// A strand over another executor: jobs run one at a time, in posting order,
// on whatever thread the target provides. Tasks switched onto it behave as an
// actor: between suspensions nothing else on the strand runs.
class SerialExecutor final : public Executor {
public:
    explicit SerialExecutor(Executor& target);
    ~SerialExecutor() override;
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(Job job) override;
    TimerId postAfter(double seconds, Job job) override;
    void cancelTimer(TimerId id) override;
    double now() const override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace plovtern::async
