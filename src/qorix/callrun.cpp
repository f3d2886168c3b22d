/*
 * Plays a scripted call against the telephony host in simulated time and tells what came of it, as
 * statistics and, when a transcript is given, line by line. A run creates the inbound session,
 * walks the dialplan steps, then reports and destroys the sessions. The clock is a plain number
 * that waits, bridges and talk time move forward, so an hour of talk costs no real time. Usage
 * records come back through an observer on the reporting thread and reach the call by a
 * thread-local pointer. That observer is attached by a module-open hook, so watch_toolkit has to
 * be called before the module is opened.
 */
#include "callrun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <utility>

#include "channel.h"
#include "dialstring.h"
#include "loader.h"
#include "osptk_extensions.h"
#include "parse_int.h"

namespace qorix_scenario {

namespace {

using Record = std::pair<uint64_t, std::string>;

// The observer runs on the thread whose call is in its reporting state: that call's records.
thread_local std::vector<Record> *t_records = nullptr;
// Relaxed order is enough for both counters: each is a plain tally, and no other data is published
// through them. A record counted as unclaimed is counted as seen too, so the difference is the
// number that reached a call.
std::atomic<long> g_seen{0};
std::atomic<long> g_unclaimed{0};

// Called back from the toolkit, so no exception may leave it. When storing the record throws, the
// handler swallows that and control falls through to the last line: a record lost for want of
// memory counts as unclaimed, just like one that arrives while no call is collecting.
void on_usage(void *, OSPTUINT64 transaction_id, const char *record, size_t length) noexcept {
    g_seen.fetch_add(1, std::memory_order_relaxed);
    try {
        if (t_records != nullptr) {
            t_records->emplace_back(transaction_id, std::string(record, length));
            return;
        }
    } catch (...) {
    }
    g_unclaimed.fetch_add(1, std::memory_order_relaxed);
}

// Later than any real time, so "no deadline" needs no special case in comparisons. It must only be
// compared: adding a duration to it would overflow.
constexpr qorix_time_t kNever = INT64_MAX;
// The width of the time column: "+3600.000" and an indent.
constexpr size_t kTimeWidth = 10;

using Variables = std::vector<std::pair<std::string, std::string>>;

// Copies names and values, so the result stays as it was while later steps change the channel;
// diff depends on that.
Variables snapshot(qorix_channel_t *channel) {
    Variables out;
    for (auto &name : qorix_channel_variable_names(channel)) {
        // The value is fetched while the name is still whole; the next line moves the name away.
        const char *value = qorix_channel_get_variable(channel, name.c_str());
        out.emplace_back(std::move(name), value != nullptr ? value : "");
    }
    return out;
}

// The pointer leads into vars and holds only as long as that list is unchanged. Null means the
// variable is missing, which diff must tell apart from an empty value.
const std::string *lookup(const Variables &vars, const std::string &name) {
    for (const auto &v : vars) {
        if (v.first == name) {
            return &v.second;
        }
    }
    return nullptr;
}

// Takes a string and so can set an empty value but cannot pass null; the set step calls the host
// directly for its unset form.
void set_var(qorix_channel_t *channel, const char *name, const std::string &value) {
    qorix_channel_set_variable_var_check(channel, name, value.c_str(), QORIX_FALSE);
}

// A missing variable and an empty one read the same here. Callers that need the difference use
// snapshot and lookup.
std::string var(qorix_channel_t *channel, const char *name) {
    const char *v = qorix_channel_get_variable(channel, name);
    return v != nullptr ? v : "";
}

// The result may point into *buffer, so the buffer must outlive its use and not be changed
// meanwhile. A cause without a name, say 200, comes back as the text "200".
const char *cause_name_or_number(qorix_call_cause_t cause, std::string *buffer) {
    const char *name = qorix_channel_cause2str(cause);
    if (name != nullptr) {
        return name;
    }
    *buffer = std::to_string(static_cast<int>(cause));
    return buffer->c_str();
}

// An outgoing leg. Its session stays alive after the leg has failed and is destroyed in finish;
// the flag keeps it from going through reporting twice.
struct Leg {
    qorix_core_session_t *session;
    qorix_caller_profile_t *profile;
    bool reported = false;
};

// kBreak is used up by the innermost loop, while kEnd passes through every enclosing loop. A break
// outside a loop merely stops the top-level steps, and run then treats the call as having reached
// the end of the dialplan.
enum class Flow { kNext, kBreak, kEnd };

// A ${name} expansion that would pass what a channel variable may hold: the step fails the call.
struct TooLong {};

// Good for a single run, since the clock, the legs and the outcome are kept in members and not
// reset. It holds references to the call and the transcript, which must both outlive it. Steps end
// the call by setting ended_ through refuse, abandon or answer; the host sessions are torn down
// later, in finish.
class CallRun {
  public:
    CallRun(const Call &call, Transcript *t) : call_(call), t_(t), now_(call.start) {}

    CallStats run() {
        // A failed begin has already released what it created, so finish must not run here: it
        // would use a null profile or a destroyed session.
        if (!begin()) {
            stats_.ran = false;
            stats_.summary = call_.name + ": the host is out of memory";
            return stats_;
        }
        run_steps(call_.dialplan);
        if (!ended_) {
            // The caller gets the cause of the last failed bridge. After a bridge that ended in no
            // answer, a dialplan that simply runs out refuses the call with that same cause.
            qorix_call_cause_t cause = last_failed_ ? last_cause_ : QORIX_CAUSE_NORMAL_CLEARING;
            step("end of the dialplan");
            refuse(cause);
        }
        finish();
        return stats_;
    }

  private:
    bool show() const { return t_ != nullptr; }

    // Right-aligns the time: "+1.500" is 6 characters and gets 3 blanks before it and one after,
    // 10 in all. The size is compared before subtracting because the difference is unsigned; a
    // longer time is left whole and pushes the text to the right.
    std::string at(qorix_time_t when) const {
        std::string s = "+" + seconds(when - call_.start);
        return std::string(s.size() < kTimeWidth - 1 ? kTimeWidth - 1 - s.size() : 0, ' ') + s +
               " ";
    }
    std::string indent() const { return std::string(static_cast<size_t>(depth_) * 2, ' '); }
    void step(const std::string &text) {
        if (show()) {
            t_->line(at(now_) + indent() + text);
        }
    }
    // Something the far end did while a bridge runs, at its own time.
    void event(qorix_time_t when, const std::string &text) {
        if (show()) {
            t_->line(at(when) + indent() + "  " + text);
        }
    }
    void detail(const std::string &text) {
        if (show()) {
            t_->line(std::string(kTimeWidth, ' ') + indent() + "  " + text);
        }
    }
    void header(const std::string &text) {
        if (show()) {
            t_->line(std::string(kTimeWidth, ' ') + text);
        }
    }

    // What changed on the inbound leg since `before`: added or changed, then removed.
    void diff(const Variables &before) {
        // More than a saving: the lines below call t_->show, and t_ is null when there is no
        // transcript.
        if (!show()) {
            return;
        }
        Variables after = snapshot(channel_);
        for (const auto &v : after) {
            const std::string *old = lookup(before, v.first);
            if (old == nullptr) {
                detail("+ " + v.first + "=" + t_->show(v.second));
            } else if (*old != v.second) {
                detail("~ " + v.first + "=" + t_->show(v.second));
            }
        }
        for (const auto &v : before) {
            if (lookup(after, v.first) == nullptr) {
                detail("- " + v.first);
            }
        }
    }
    // Taken just before a change and handed to diff afterwards. Without a transcript nobody
    // compares, so the copy is skipped and the list is empty.
    Variables before() { return show() ? snapshot(channel_) : Variables{}; }

    // ${name} is the inbound leg's variable, empty when it has none. No text grows past what a
    // variable holds: "${x}${x}" in a loop would double it every round.
    std::string expand(const std::string &text) {
        // Reads the text once from left to right. With x set to 1, "a${x}b" gives "a", then the
        // value, then "b". Substituted values are not scanned again, so a "${" inside a value
        // stays literal.
        std::string out;
        size_t at = 0;
        for (;;) {
            size_t open = text.find("${", at);
            if (open == std::string::npos) {
                out.append(text, at);
                break;
            }
            size_t close = text.find('}', open + 2);
            out.append(text, at, open - at);
            // Stops early so that a text with many references cannot go on growing; the test after
            // the loop then throws. That second test also covers the tail and the last value. A
            // text of exactly the maximum length passes.
            if (out.size() > QORIX_VARIABLE_MAX_LEN) {
                break;
            }
            out += var(channel_, text.substr(open + 2, close - open - 2).c_str());
            at = close + 1;
        }
        if (out.size() > QORIX_VARIABLE_MAX_LEN) {
            throw TooLong{};
        }
        return out;
    }

    // The terms are joined by "and", and an empty list holds. Evaluation stops at the first false
    // term, so later ones are not expanded. Expansion may throw TooLong, so callers have to be
    // inside the try of run_steps.
    bool holds(const Condition &c) {
        for (const auto &t : c.terms) {
            bool ok = t.kind == Condition::Term::kFailed  ? bridged_ && last_failed_
                      : t.kind == Condition::Term::kEqual ? expand(t.left) == expand(t.right)
                                                          : expand(t.left) != expand(t.right);
            if (!ok) {
                return false;
            }
        }
        return true;
    }

    // Returns false only when the host cannot create the session or the profile, and then leaves
    // nothing for finish to release.
    bool begin() {
        session_ = qorix_core_session_create(QORIX_CALL_DIRECTION_INBOUND,
                                             ("inbound/" + call_.name).c_str());
        if (session_ == nullptr) {
            return false;
        }
        channel_ = qorix_core_session_get_channel(session_);
        const Caller &c = call_.caller;
        // A field the scenario leaves out is passed as null, which keeps it apart from one given
        // as an empty text. The parameter is a reference, so the pointer leads into call_ and not
        // into a temporary.
        auto text = [](const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; };
        profile_ = qorix_caller_profile_new(session_, text(c.network_addr), text(c.source),
                                            text(c.caller_id_number), text(c.destination_number));
        if (profile_ == nullptr) {
            qorix_core_session_destroy(session_);
            return false;
        }
        // The constructor above has no argument for the name, so it is filled in separately, with
        // a copy made through the session.
        if (c.caller_id_name) {
            profile_->caller_id_name =
                qorix_core_session_strdup(session_, c.caller_id_name->c_str());
        }
        // Simulated time is written into the timetable, here and at each later stage, so that the
        // times read from the profile agree with the scenario's clock.
        profile_->times->created = call_.start;
        qorix_channel_set_caller_profile(channel_, profile_);
        if (show()) {
            t_->line("=== call " + call_.name + " (" + call_.file + ":" +
                     std::to_string(call_.line) + ")");
            header("start " + format_time(call_.start));
            header("caller " + c.source.value_or("(no source)") + " at " +
                   c.network_addr.value_or("(no address)") + ": " +
                   c.caller_id_number.value_or("(no number)") + " -> " +
                   c.destination_number.value_or("(no number)"));
        }
        // Set before the first step, so that guards and expansions in the dialplan can already use
        // them.
        for (const auto &v : call_.variables) {
            set_var(channel_, v.first.c_str(), v.second);
            if (show()) {
                header("+ " + v.first + "=" + t_->show(v.second));
            }
        }
        return true;
    }

    Flow run_steps(const std::vector<Step> &steps) {
        for (const auto &s : steps) {
            if (ended_) {
                return Flow::kEnd;
            }
            Flow flow = Flow::kNext;
            try {
                // The guard is inside the try as well: a comparison whose expanded text is too
                // long fails the call in the same way as the step itself.
                if (s.guard && !holds(*s.guard)) {
                    step("skip " + describe(s) + " (if " + s.guard->text + ")");
                    continue;
                }
                flow = run_step(s);
            } catch (const TooLong &) {
                // Each nested run_steps catches for its own steps, so the error names the inner
                // step and the loop around it still restores its depth. An overlong loop condition
                // is caught one level up and names the loop.
                fail_call(s, "a text over " + std::to_string(QORIX_VARIABLE_MAX_LEN) +
                                 " bytes, the most a channel variable holds");
                return Flow::kEnd;
            }
            if (flow != Flow::kNext) {
                return flow;
            }
        }
        return ended_ ? Flow::kEnd : Flow::kNext;
    }

    // Shows the data as written, without expanding it. It is used for steps that are skipped,
    // where expansion would be pointless and could throw.
    static std::string describe(const Step &s) {
        switch (s.kind) {
        case Step::kOspLookup:
            return "osplookup" + (s.data.empty() ? "" : " " + s.data);
        case Step::kOspNext:
            return "ospnext" + (s.data.empty() ? "" : " " + s.data);
        case Step::kSet:
            return "set " + s.name + (s.has_data ? "=" + s.data : "");
        case Step::kBridge:
            return "bridge " + s.data;
        case Step::kHangup:
            return "hangup" + (s.data.empty() ? "" : " " + s.data);
        case Step::kWait:
            return "wait " + seconds(s.duration) + " s";
        case Step::kApplication:
            return s.name + (s.data.empty() ? "" : " " + s.data);
        case Step::kLoop:
            return "loop (while " + s.loop_while.text + ")";
        case Step::kBreak:
            return "break";
        }
        return "";
    }

    // Most kinds report an ended call through ended_, which the last line turns into kEnd. Loop
    // and break return a flow of their own, since they also decide where the steps go on.
    Flow run_step(const Step &s) {
        switch (s.kind) {
        case Step::kOspLookup:
            application(s, "osplookup");
            break;
        case Step::kOspNext:
            application(s, "ospnext");
            break;
        case Step::kApplication:
            application(s, s.name.c_str());
            break;
        case Step::kSet: {
            std::string value = expand(s.data);
            step(s.has_data ? "set " + s.name + "=" + escape(value) : "unset " + s.name);
            // Null, not an empty text, stands for a step without data; the transcript calls that
            // case unset.
            qorix_channel_set_variable_var_check(channel_, s.name.c_str(),
                                                 s.has_data ? value.c_str() : nullptr, QORIX_FALSE);
            break;
        }
        case Step::kWait:
            wait(s.duration);
            break;
        case Step::kHangup:
            hangup(s);
            break;
        case Step::kBridge:
            bridge(s);
            break;
        case Step::kLoop:
            return loop(s);
        case Step::kBreak:
            step("break");
            return Flow::kBreak;
        }
        return ended_ ? Flow::kEnd : Flow::kNext;
    }

    // The host cannot go on with the call: it goes down, and the run counts a host error.
    void fail_call(const Step &s, const std::string &why) {
        stats_.ran = false;
        // The text has the form file:line: <step>: reason. A non-empty error_ is what later makes
        // summarise add the host error and put it in place of the usual failure text.
        error_ = call_.file + ":" + std::to_string(s.line) + ": " + describe_kind(s) + ": " + why;
        detail("-ERR " + error_);
        refuse(QORIX_CAUSE_DESTINATION_OUT_OF_ORDER);
    }

    static std::string describe_kind(const Step &s) {
        switch (s.kind) {
        case Step::kOspLookup:
            return "<osplookup>";
        case Step::kOspNext:
            return "<ospnext>";
        case Step::kSet:
            return "<set name=\"" + s.name + "\">";
        case Step::kBridge:
            return "<bridge>";
        case Step::kHangup:
            return "<hangup>";
        case Step::kWait:
            return "<wait>";
        case Step::kApplication:
            return "<application name=\"" + s.name + "\">";
        case Step::kLoop:
            return "<loop>";
        case Step::kBreak:
            return "<break>";
        }
        return "";
    }

    void application(const Step &s, const char *name) {
        std::string data = expand(s.data);
        step(name + (data.empty() ? std::string() : " " + data));
        // Taken after the expansion and right before the application runs, so that diff shows only
        // what the application changed.
        Variables was = before();
        bool lookup = s.kind == Step::kOspLookup;
        // Real time, unlike now_, which an application does not move. The two readings enclose
        // just the call into the host, so snapshots and transcript lines do not inflate the lookup
        // time.
        auto t0 = std::chrono::steady_clock::now();
        bool found = qorix_application_execute(session_, name, data.c_str());
        auto t1 = std::chrono::steady_clock::now();
        if (!found) {
            // As a real host does with an application it does not know: the call goes down.
            stats_.ran = false;
            error_ = "no application '" + std::string(name) + "'";
            detail("-ERR " + error_);
            refuse(QORIX_CAUSE_DESTINATION_OUT_OF_ORDER);
            return;
        }
        // The kind of the step decides, not the name: an application step that happens to be
        // called "osplookup" is not timed. With several lookups the last one settles routed,
        // whereas failed_over stays true once it is set.
        if (lookup) {
            stats_.lookup_ns.push_back(
                std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
            stats_.routed = var(channel_, "osp_lookup_status") == "0";
        } else if (s.kind == Step::kOspNext && var(channel_, "osp_next_status") == "0") {
            stats_.failed_over = true;
        }
        uint64_t id;
        // The order of the tests matters: t_ may be null without a transcript, and id has no value
        // until read_u64 succeeds.
        if (show() && read_u64(var(channel_, "osp_transaction_id"), &id) && id != 0) {
            t_->label(id);
        }
        diff(was);
    }

    // The caller's patience runs out at this time, or never.
    qorix_time_t gives_up_at() const {
        // Patience is counted from the start of the call, not from each bridge. With 30 s of
        // patience, a bridge begun at +20 s has 10 s left to be answered.
        return call_.caller.patience ? call_.start + *call_.caller.patience : kNever;
    }

    void wait(qorix_time_t duration) {
        step("wait " + seconds(duration) + " s");
        qorix_time_t until = now_ + duration;
        // A tie goes to the caller. At +5 s with a patience of 12 s, a wait of 10 s would last
        // until +15 s, so the call ends at +12 s instead. The max keeps the clock from moving
        // backwards if the deadline is already past.
        if (gives_up_at() <= until) {
            now_ = std::max(now_, gives_up_at());
            step("the caller gives up");
            abandon();
            return;
        }
        now_ = until;
    }

    void hangup(const Step &s) {
        // The default when the step names no cause, when its text expands to nothing, or when the
        // text is not a cause. In the last case the transcript gets a note and the call still goes
        // down.
        qorix_call_cause_t cause = last_failed_ ? last_cause_ : QORIX_CAUSE_NORMAL_CLEARING;
        std::string given = expand(s.data);
        std::string note;
        if (!given.empty()) {
            qorix_call_cause_t named = qorix_channel_str2cause(given.c_str());
            int n = 0;
            if (given.size() > 3 || !zelkor::parse_int(given, &n)) {
                n = 0; // a cause number has three digits at most
            }
            // A name known to the host wins over the reading as a number. Otherwise 1 to 127 is
            // taken, the range of a Q.850 cause value: "17" becomes cause 17, while "0" and "128"
            // fall through to the note.
            if (named != QORIX_CAUSE_NONE) {
                cause = named;
            } else if (n >= 1 && n <= 127) {
                cause = static_cast<qorix_call_cause_t>(n);
            } else {
                note = " ('" + escape(given) + "' is no cause)";
            }
        }
        step("hangup " + cause_text(cause) + note);
        refuse(cause);
    }

    Flow loop(const Step &s) {
        // The condition is tested before each round, so the body may run no times at all. A break
        // in the body ends this loop alone, and the steps after it go on; an ended call is passed
        // up.
        unsigned round = 0;
        for (; round < s.max_rounds; round++) {
            if (!holds(s.loop_while)) {
                if (round == 0) {
                    step("skip " + describe(s));
                }
                return Flow::kNext;
            }
            step("loop round " + std::to_string(round + 1) + " (while " + s.loop_while.text + ")");
            depth_++;
            Flow flow = run_steps(s.body);
            depth_--;
            if (flow == Flow::kEnd) {
                return flow;
            }
            if (flow == Flow::kBreak) {
                return Flow::kNext;
            }
        }
        // Tested once more after the last permitted round, so that the line appears only when the
        // limit, and not the condition, stopped the loop.
        if (holds(s.loop_while)) {
            step("loop stops after " + std::to_string(s.max_rounds) + " rounds");
        }
        return Flow::kNext;
    }

    // Records a failed attempt without ending the call, so the dialplan can go on to another
    // destination. The remembered cause feeds the "failed" condition and is the default for a
    // later hangup or the end of the dialplan.
    void fail_bridge(qorix_call_cause_t cause) {
        Variables was = before();
        std::string buffer;
        set_var(channel_, "last_bridge_hangup_cause", cause_name_or_number(cause, &buffer));
        diff(was);
        last_failed_ = true;
        last_cause_ = cause;
    }

    // Only stamps the time and the cause. It has to come before report_leg, so that both are in
    // place when the host runs the leg's reporting state.
    void end_leg(Leg &leg, qorix_time_t when, qorix_call_cause_t cause) {
        leg.profile->times->hungup = when;
        qorix_channel_set_cause_q850(qorix_core_session_get_channel(leg.session), cause);
    }

    // May be called again for the same leg: finish goes over the whole list, and legs that failed
    // during their bridge have been reported by then.
    void report_leg(Leg &leg) {
        if (!leg.reported) {
            leg.reported = true;
            qorix_core_session_reporting(leg.session);
        }
    }

    void bridge(const Step &s) {
        std::string text = expand(s.data);
        step("bridge " + escape(text));
        // Set before the dial string is parsed, so an attempt that cannot even be dialled counts
        // as a bridge and as a failed one.
        bridged_ = true;
        stats_.bridges++;
        qorix_dialstring dial;
        std::string why;
        if (!qorix_dialstring_parse(text.c_str(), &dial, &why)) {
            detail("cannot dial: " + why);
            fail_bridge(QORIX_CAUSE_INVALID_NUMBER_FORMAT);
            return;
        }
        // The far end is the host part of the endpoint, URI parameters left out; endpoints
        // without one are known by the whole rest.
        std::string number, address;
        qorix_dialstring_target(dial, &number, &address);
        // The caller's own number unless the dial string overrides it. The loop does not stop at a
        // match, so with duplicates the last one counts.
        std::string calling = call_.caller.caller_id_number.value_or("");
        for (const auto &v : dial.variables) {
            if (v.first == "origination_caller_id_number") {
                calling = v.second;
            }
        }

        qorix_core_session_t *leg_session =
            qorix_core_session_create(QORIX_CALL_DIRECTION_OUTBOUND,
                                      (dial.module + "/" + dial.profile + "/" + dial.rest).c_str());
        qorix_caller_profile_t *leg_profile =
            leg_session != nullptr
                ? qorix_caller_profile_new(leg_session, address.c_str(), dial.module.c_str(),
                                           calling.c_str(), number.c_str())
                : nullptr;
        if (leg_profile == nullptr) {
            qorix_core_session_destroy(leg_session);
            detail("cannot create the outgoing leg: out of memory");
            fail_bridge(QORIX_CAUSE_SWITCH_CONGESTION);
            return;
        }
        legs_.push_back(Leg{leg_session, leg_profile});
        // This reference would dangle if legs_ grew again, which cannot happen within one bridge.
        // The index is taken after the push and so starts at 1, leaving 0 in answered_leg_ to mean
        // that no leg was answered.
        Leg &leg = legs_.back();
        const size_t index = legs_.size();
        qorix_channel_t *leg_channel = qorix_core_session_get_channel(leg_session);
        leg_profile->times->created = now_;
        qorix_channel_set_caller_profile(leg_channel, leg_profile);
        qorix_channel_set_originatee_caller_profile(channel_, leg_profile);
        detail("leg " + std::to_string(index) + ": " + dial.module + "/" + dial.profile + ", " +
               escape(number) + " at " + escape(address) + ", from " + escape(calling));
        for (const auto &v : dial.variables) {
            set_var(leg_channel, v.first.c_str(), v.second);
            detail("leg " + std::to_string(index) + " gets " + v.first + "=" + escape(v.second));
        }

        const FarEnd *f = find_farend(call_, address);
        // An address the scenario does not describe fails at once, and the clock stands still. The
        // leg is finished and reported before the inbound leg learns of the failure, the same
        // order as for a refusal or a timeout.
        if (f == nullptr) {
            detail("no far end at " + address);
            end_leg(leg, now_, QORIX_CAUSE_NO_ROUTE_DESTINATION);
            report_leg(leg);
            fail_bridge(QORIX_CAUSE_NO_ROUTE_DESTINATION);
            return;
        }

        // The first of: the far end answers or refuses, the bridge times out, the caller gives
        // up. Ringing shows only when it comes before that.
        enum { kAnswer, kRefuse, kTimeout, kGiveUp } outcome = kTimeout;
        const qorix_time_t t0 = now_;
        qorix_time_t end = kNever;
        // An answer takes precedence over a cause if the far end has both. With neither, end stays
        // at kNever and the timeout below decides.
        if (f->answer) {
            end = t0 + *f->answer;
            outcome = kAnswer;
        } else if (f->cause) {
            end = t0 + f->after;
            outcome = kRefuse;
        }
        // Strictly less, so an answer or refusal at the very moment of the timeout still counts.
        if (t0 + s.duration < end) {
            end = t0 + s.duration;
            outcome = kTimeout;
        }
        // On a tie the caller beats the timeout but loses to an answer or a refusal. For a bridge
        // at +0 s with a 15 s timeout and 15 s of patience, a far end that would answer after 20 s
        // leads to the caller giving up at +15 s.
        if (gives_up_at() < end || (gives_up_at() == end && outcome == kTimeout)) {
            end = std::max(t0, gives_up_at());
            outcome = kGiveUp;
        }
        if (f->progress && t0 + *f->progress <= end) {
            qorix_time_t ring = t0 + *f->progress;
            leg_profile->times->progress = ring;
            // Zero means not set yet. The inbound leg keeps the first ringing it heard, even when
            // later bridges ring as well.
            if (profile_->times->progress == 0) {
                profile_->times->progress = ring;
            }
            event(ring, "ringing");
        }
        now_ = end;
        // A refusal or a timeout leaves ended_ false, so the dialplan continues after the bridge.
        // An answer or a caller who gives up ends the call.
        switch (outcome) {
        case kAnswer:
            answer(leg, index, *f, address);
            return;
        case kRefuse:
            event(now_, "the far end refuses: " + cause_text(*f->cause));
            end_leg(leg, now_, *f->cause);
            report_leg(leg);
            fail_bridge(*f->cause);
            return;
        case kTimeout:
            event(now_, "no answer within " + seconds(s.duration) +
                            " s: " + cause_text(QORIX_CAUSE_NO_ANSWER));
            end_leg(leg, now_, QORIX_CAUSE_NO_ANSWER);
            report_leg(leg);
            fail_bridge(QORIX_CAUSE_NO_ANSWER);
            return;
        case kGiveUp:
            event(now_, "the caller gives up");
            end_leg(leg, now_, QORIX_CAUSE_NORMAL_CLEARING);
            report_leg(leg);
            abandon();
            return;
        }
    }

    // Plays the whole conversation at once: both legs are stamped as answered, the clock jumps
    // over the talk time, and the call is over, so no dialplan step follows an answered bridge.
    // The leg is not reported here, because finish decides which side reports first.
    void answer(Leg &leg, size_t index, const FarEnd &f, const std::string &address) {
        leg.profile->times->answered = now_;
        profile_->times->answered = now_;
        Variables was = before();
        if (!call_.caller.sdp.empty()) {
            set_var(channel_, "qorix_r_sdp", call_.caller.sdp);
        }
        if (!f.sdp.empty()) {
            set_var(channel_, "qorix_m_sdp", f.sdp);
        }
        set_var(channel_, "read_codec", f.read_codec);
        set_var(channel_, "write_codec", f.write_codec);
        event(now_, "answered");
        diff(was);
        stats_.answered = true;
        last_failed_ = false;
        answered_at_ = now_;
        answered_leg_ = index;
        answered_address_ = address;
        answered_farend_ = &f;

        now_ += f.talk;
        event(now_, f.callee_hangs_up ? "the callee hangs up" : "the caller hangs up");
        end_leg(leg, now_, QORIX_CAUSE_NORMAL_CLEARING);
        ended_ = true;
        cause_ = QORIX_CAUSE_NORMAL_CLEARING;
        // Seen from the host on the inbound leg: when the callee hangs up, the host sends the BYE
        // on to the caller; when the caller does, the host receives it.
        disposition_ = f.callee_hangs_up ? "send_bye" : "recv_bye";
        how_ = f.callee_hangs_up ? "the callee hung up" : "the caller hung up";
        callee_first_ = f.callee_hangs_up;
    }

    // Marks the call as ended but touches no session. The cause and the disposition reach the
    // channel in finish, at whatever time the clock then shows.
    void refuse(qorix_call_cause_t cause) {
        ended_ = true;
        cause_ = cause;
        disposition_ = "send_refuse";
        how_ = "refused";
    }

    // The cause is normal clearing even after failed bridges: the caller left, so the cause of the
    // last bridge is not passed on.
    void abandon() {
        ended_ = true;
        cause_ = QORIX_CAUSE_NORMAL_CLEARING;
        disposition_ = "send_cancel";
        how_ = "the caller gave up";
    }

    void finish() {
        // Hang-up time, cause and variables are all set before the reporting state runs below,
        // because whatever reads the channel there must find the finished call.
        profile_->times->hungup = now_;
        qorix_channel_set_cause_q850(channel_, cause_);
        Variables was = before();
        if (answered_farend_ != nullptr) {
            // G.711 at 20 ms a packet unless the far end says otherwise.
            const FarEnd &f = *answered_farend_;
            // Times are in microseconds. A talk of 10 s is 10,000,000, so 10,000 ms, 500 packets
            // and 80,000 bytes at 160 bytes a packet. If the far end gives a packet count but no
            // bytes, the bytes follow from that count.
            long long talked_ms = (now_ - answered_at_) / 1000;
            long long packets = f.rtp_packets.value_or(talked_ms / 20);
            long long bytes = f.rtp_bytes.value_or(packets * 160);
            set_var(channel_, "rtp_audio_in_media_bytes", std::to_string(bytes));
            set_var(channel_, "rtp_audio_in_media_packet_count", std::to_string(packets));
        }
        // Only the SIP endpoint says how a call was released.
        if (call_.caller.source && *call_.caller.source == "mod_lirrel") {
            set_var(channel_, "sip_hangup_disposition", disposition_);
        }
        if (show()) {
            step("call ends: " + how_ + ", " + cause_text(cause_));
            diff(was);
            const qorix_channel_timetable_t &tt = *profile_->times;
            auto rel = [&](qorix_time_t when) {
                return when != 0 ? "+" + seconds(when - call_.start) : std::string("-");
            };
            detail("times: created " + format_time(tt.created) + ", progress " + rel(tt.progress) +
                   ", answered " + rel(tt.answered) + ", hungup " + rel(tt.hungup));
        }

        std::vector<Record> records;
        Leg *answered = answered_leg_ != 0 ? &legs_[answered_leg_ - 1] : nullptr;
        // The side that hung up first goes first: a callee's leg is reported ahead of the inbound
        // one, otherwise the outgoing legs follow it.
        if (answered != nullptr && callee_first_) {
            report_leg(*answered);
        }
        // Set only around the inbound leg's reporting, so a record sent while an outgoing leg
        // reports counts as unclaimed. The pointer leads to a local vector and must be cleared
        // before this method returns.
        t_records = &records;
        qorix_core_session_reporting(session_);
        t_records = nullptr;
        for (auto &leg : legs_) {
            report_leg(leg);
        }

        // Read after reporting but before the session is destroyed. Ids are compared as decimal
        // text, so when the variable is missing each record counts as foreign.
        const std::string id = var(channel_, "osp_transaction_id");
        for (const auto &r : records) {
            stats_.usage_reports++;
            bool ours = std::to_string(r.first) == id;
            stats_.foreign_reports += ours ? 0 : 1;
            if (show()) {
                detail("usage report for " + t_->label(r.first) +
                       (ours ? "" : " (not this call's transaction)") + ":");
                for (const auto &l : pretty_json(r.second, t_)) {
                    detail("  " + l);
                }
            }
        }
        if (records.empty()) {
            detail("no usage report");
        }

        // Nothing may use the channels or profiles after this; summarise works from values kept in
        // the members.
        for (auto &leg : legs_) {
            qorix_core_session_destroy(leg.session);
        }
        qorix_core_session_destroy(session_);
        summarise();
        if (show()) {
            t_->line("=== " + stats_.summary);
        }
    }

    void summarise() {
        std::string s = call_.name + ": ";
        if (stats_.answered) {
            s += "answered by " + answered_address_ + " at +" +
                 seconds(answered_at_ - call_.start) + " (bridge " + std::to_string(answered_leg_) +
                 " of " + std::to_string(stats_.bridges) + "), talked " +
                 seconds(now_ - answered_at_) + " s, " + how_;
        } else {
            s += "not answered, " +
                 (stats_.bridges == 0 ? std::string("no bridge")
                                      : std::to_string(stats_.bridges) +
                                            (stats_.bridges == 1 ? " bridge" : " bridges")) +
                 ", " + how_ + " at +" + seconds(now_ - call_.start);
        }
        s += ": " + cause_text(cause_) + ", usage reports: " + std::to_string(stats_.usage_reports);
        if (!error_.empty()) {
            s += ", host error: " + error_;
        }
        stats_.summary = s;
        // An answered call gets no failure text. For the others a host error comes first, then a
        // lookup that found no destination, then the count of failed bridges, as in "2 bridges
        // failed, then refused: " and the cause.
        if (!stats_.answered) {
            std::string before;
            if (!stats_.lookup_ns.empty() && !stats_.routed) {
                before = "osplookup found no destination, then ";
            } else if (stats_.bridges > 0) {
                before = std::to_string(stats_.bridges) +
                         (stats_.bridges == 1 ? " bridge failed, then " : " bridges failed, then ");
            }
            stats_.failure = !error_.empty() ? "host error: " + error_
                                             : before + how_ + ": " + cause_text(cause_);
        }
    }

    const Call &call_;
    Transcript *t_;
    CallStats stats_;
    qorix_core_session_t *session_ = nullptr;
    qorix_channel_t *channel_ = nullptr;
    qorix_caller_profile_t *profile_ = nullptr;
    // Simulated time in microseconds, on the same scale as the start of the call.
    qorix_time_t now_;
    int depth_ = 0;
    bool ended_ = false;
    bool bridged_ = false;
    bool last_failed_ = false;
    qorix_call_cause_t last_cause_ = QORIX_CAUSE_NONE;
    std::vector<Leg> legs_;
    qorix_call_cause_t cause_ = QORIX_CAUSE_NORMAL_CLEARING;
    const char *disposition_ = "send_refuse";
    std::string how_ = "refused";
    bool callee_first_ = false;
    // Counts from 1 in legs_; 0 until a leg is answered.
    size_t answered_leg_ = 0;
    qorix_time_t answered_at_ = 0;
    std::string answered_address_;
    const FarEnd *answered_farend_ = nullptr;
    std::string error_;
};

} // namespace

// The transcript may be null, and then the statistics alone are gathered. The call is run entirely
// on the calling thread, which the thread-local record list relies on.
CallStats run_call(const Call &call, Transcript *transcript) {
    CallRun run(call, transcript);
    return run.run();
}

namespace {

// What the program watches of the toolkit the module brings, looked up by name in the module's
// image: the program itself links no toolkit.
std::atomic<int (*)()> g_live_transactions{nullptr};
// Both pointers are null until a module that exports the function has been opened.
std::atomic<long (*)()> g_spool_waiting{nullptr};

// A name the module does not export is skipped, so opening some other module leaves the pointers
// found earlier in place.
void on_module_opened(void *handle, const char *, void *) {
    using SetObserver = void (*)(osptk_usage_observer_t, void *);
    if (auto set = reinterpret_cast<SetObserver>(dlsym(handle, "osptk_set_usage_observer"))) {
        set(on_usage, nullptr);
    }
    if (auto live = reinterpret_cast<int (*)()>(dlsym(handle, "osptk_live_transactions"))) {
        g_live_transactions.store(live);
    }
    if (auto waiting = reinterpret_cast<long (*)()>(dlsym(handle, "osptk_spool_waiting"))) {
        g_spool_waiting.store(waiting);
    }
}

} // namespace

void watch_toolkit() {
    qorix_module_set_open_hook(on_module_opened, nullptr);
}

long spool_waiting() {
    // Loaded once, so that the test and the call use the same pointer. Zero can mean either that
    // nothing is waiting or that no module has supplied the function.
    long (*waiting)() = g_spool_waiting.load();
    return waiting != nullptr ? waiting() : 0;
}

int live_transactions() {
    int (*live)() = g_live_transactions.load();
    return live != nullptr ? live() : 0;
}

long usage_reports_seen() {
    return g_seen.load();
}

long usage_reports_unclaimed() {
    return g_unclaimed.load();
}

} // namespace qorix_scenario
