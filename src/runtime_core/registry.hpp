#pragma once

// The parsed compiled-in behavior documents, and the two questions the
// engine asks of them: which tunables apply at the request's activity level,
// and which capabilities the pet has.

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_core/json.hpp"
#include "runtime_core/registry_documents.hpp"

namespace plovtern_runtime {

enum class ActivityLevel { Quiet = 0, Balanced = 1, Lively = 2 };

// The level named by the signals: "behavior.activityLevel" when it holds a
// string, else "activityLevel" when that holds a string; "quiet" and "lively"
// (exactly) select those levels, anything else balanced.
ActivityLevel activity_level_from_signals(const json::Value::Object& signals);

// A sorted set of names that views text owned elsewhere (the request, the
// registry), for the sets a call builds and only looks up in: no name is copied.
class NameViews {
public:
    using value_type = std::string_view;
    using const_iterator = std::vector<std::string_view>::const_iterator;
    using iterator = const_iterator;

    NameViews() = default;
    NameViews(std::initializer_list<std::string_view> names) : NameViews(of(names)) {}

    // The distinct names of `names`, which must outlive the set.
    template <class Names>
    static NameViews of(const Names& names) {
        NameViews set;
        set.names_.assign(std::begin(names), std::end(names));
        std::sort(set.names_.begin(), set.names_.end());
        set.names_.erase(std::unique(set.names_.begin(), set.names_.end()), set.names_.end());
        return set;
    }

    bool contains(std::string_view name) const { return std::binary_search(names_.begin(), names_.end(), name); }
    // Adds `name` (which must outlive the set) unless present.
    void insert(std::string_view name);

    std::size_t size() const { return names_.size(); }
    bool empty() const { return names_.empty(); }
    void reserve(std::size_t count) { names_.reserve(count); }
    const_iterator begin() const { return names_.begin(); }
    const_iterator end() const { return names_.end(); }

    bool operator==(const NameViews&) const = default;

private:
    std::vector<std::string_view> names_;
};

// The nine document texts a registry is read from.
struct RegistryTexts {
    std::string_view directorManifest;
    std::string_view ambient;
    std::string_view click;
    std::string_view drag;
    std::string_view drop;
    std::string_view focus;
    std::string_view locomotion;
    std::string_view pointer;
    std::string_view continuationManifest;

    // The texts compiled into the library.
    static RegistryTexts compiledIn();
};

struct RuntimeRegistry {
    ToyWandActions toyWandActions = ToyWandActions::defaults();
    SleepinessDrivePolicy sleepinessDrive = SleepinessDrivePolicy::defaults();
    // Always seven, in the order ambient, click, drag, drop, focus, locomotion, pointer.
    std::vector<BehaviorGraph> graphs;
    ContinuationManifest continuations;
    // The manifest's "macos" set; empty when it has none.
    ThresholdSet thresholds;
    std::map<std::string, CapabilityRule, std::less<>> capabilities;

    // Reads the nine documents in order; the first that fails ends the read
    // with its json::Error, and the later ones are not read.
    static RuntimeRegistry read(const RegistryTexts& texts);
    // A fresh read of the compiled-in documents.
    static RuntimeRegistry embedded();
    // The compiled-in documents, read once on first use and shared read-only
    // from then on. A failed read is kept and thrown again on every call, as
    // the same json::Error that embedded() throws.
    static const RuntimeRegistry& shared();

    // The threshold set for the level the request's signals name.
    ThresholdSet thresholds_for_input(const RuntimeInput& input) const;
    ThresholdSet thresholds_for_input(const json::Value::Object& signals) const;
    // The threshold set scaled for `level`, then bounded (balanced: an unchanged copy).
    ThresholdSet thresholds_for_activity(ActivityLevel level) const;
    // The same set without a copy where none is needed: balanced is the
    // registry's own set; another level is computed into `scaled`, which
    // then holds it. Either must outlive the reference.
    const ThresholdSet& thresholds_at(ActivityLevel level, ThresholdSet& scaled) const;
    // The granted capabilities: reported names without a rule, then every
    // rule that passes, pass after pass until a pass grants nothing.
    NameSet resolve_capabilities(const NameSet& reported, const NameSet& availableActions) const;
    // The same without copying a name: the result views `reported` and the
    // registry's rule names.
    NameViews granted_capabilities(const NameViews& reported, const NameViews& availableActions) const;
    // The same over a request's report: its names reported true and its
    // available actions (unavailable actions and renderer kind play no part).
    NameSet resolve_capabilities(const RuntimeCapabilityReport& report) const;

    bool operator==(const RuntimeRegistry&) const = default;
};

}  // namespace plovtern_runtime
