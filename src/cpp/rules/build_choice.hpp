// A choice among the builds of a loop compiled for several processors (the
// block evaluation's recorder, the scan kernel's lane loops): the widest
// build the processor runs, unless an environment variable, read once per
// process, names one.  A name it does not know, or a build the processor (or
// this build of the module) cannot run, fails the import of the modules
// that run the loop with ImportError; nothing falls back silently.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace duravuze::signals {

// What a choice is among: the builds' names from the narrowest (always
// available) to the widest, and whether this process can run each.
struct Builds {
    const char* variable;  // e.g. "DURAVUZE_FORCE_RECORDER"
    const char* noun;      // e.g. "recorder", in messages
    const char* const* names;
    int count;
    bool (*available)(int build);
};

struct BuildChoice {
    int build = 0;
    bool honoured = true;  // false: the variable asks for what this process cannot run
    int named = -1;        // the build it names, or -1
    char value[64] = {};   // its value (cut short), for the message

    static BuildChoice of(const Builds& b) {
        BuildChoice c;
        for (int k = b.count - 1; k >= 0; --k)
            if (b.available(k)) {
                c.build = k;
                break;
            }
        const char* env = std::getenv(b.variable);
        if (!env || !*env) return c;
        for (size_t k = 0; k + 1 < sizeof c.value && env[k]; ++k) c.value[k] = env[k];
        for (int k = 0; k < b.count; ++k)
            if (std::strcmp(env, b.names[k]) == 0) c.named = k;
        c.honoured = c.named >= 0 && b.available(c.named);
        if (c.honoured) c.build = c.named;
        return c;
    }

    // True, or false with ImportError set where the choice cannot be honoured.
    bool check(const Builds& b) const {
        if (honoured) return true;
        if (named < 0) {
            std::string use;
            for (int k = 0; k < b.count; ++k)
                use += std::string(k == 0 ? "'" : k + 1 < b.count ? ", '" : " or '") + b.names[k] + "'";
            PyErr_Format(PyExc_ImportError, "%s='%s' names no %s: use %s", b.variable, value, b.noun, use.c_str());
        } else {
            PyErr_Format(PyExc_ImportError, "%s='%s': this processor (or build) cannot run the %s %s", b.variable,
                         value, value, b.noun);
        }
        return false;
    }
};

// The choice among `B`'s builds that this process makes, once, as the enum
// E that names them.
template <class E, const Builds& B>
struct ChosenBuild {
    E build{};

    static const BuildChoice& choice() {
        static const BuildChoice c = BuildChoice::of(B);
        return c;
    }
    static const ChosenBuild& get() {
        static const ChosenBuild c{E(choice().build)};
        return c;
    }
    // True, or false with ImportError set: called by the modules as they load.
    static bool check() { return choice().check(B); }
};

}  // namespace duravuze::signals
