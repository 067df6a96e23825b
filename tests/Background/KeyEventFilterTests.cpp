#include "Background/KeyEventFilter.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace murmurline {
namespace {

using Kind = KeyboardEventTap::KeyEvent::Kind;
using Verdict = KeyboardEventTap::Verdict;
using Outcome = KeyEventFilter::Outcome;

constexpr int trigger = 464;  // KEY_FN
constexpr int escape = KeyboardEventTap::escapeKeyCode;
constexpr int letterA = 30;

Timestamp at(int milliseconds) { return Timestamp(std::chrono::milliseconds(milliseconds)); }

KeyboardEventTap::KeyEvent key(Kind kind, int code, int ms, bool repeat = false, bool flag = false) {
    return {kind, code, repeat, flag, at(ms)};
}

const Outcome passed{Verdict::pass, std::nullopt, false};
const Outcome consumed{Verdict::consume, std::nullopt, false};
Outcome pressedAt(int ms) {
    return {Verdict::consume, DictationShortcutEvent::fn(FnKeyTransition::pressed(at(ms))), false};
}
Outcome releasedAt(int ms) {
    return {Verdict::consume, DictationShortcutEvent::fn(FnKeyTransition::released(at(ms))), false};
}
const Outcome discard{Verdict::consume, DictationShortcutEvent::discardContinuousRecording(), false};

struct Step {
    KeyboardEventTap::KeyEvent event;
    Outcome expected;
    std::optional<bool> captureBefore = std::nullopt;  // switch Escape capture first
};

void runSteps(const char* name, const std::vector<Step>& steps) {
    KeyEventFilter filter(trigger);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].captureBefore) filter.setEscapeCaptureEnabled(*steps[i].captureBefore);
        EXPECT_EQ(filter.process(steps[i].event), steps[i].expected) << name << ", step " << i;
    }
}

TEST(KeyEventFilter, TriggerKeyReportsOnlyChangesAndIsAlwaysConsumed) {
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"held with repeats",
         {{key(Kind::keyDown, trigger, 10), pressedAt(10)},
          {key(Kind::keyDown, trigger, 40, true), consumed},
          {key(Kind::keyDown, trigger, 70, true), consumed},
          {key(Kind::keyUp, trigger, 90), releasedAt(90)}}},
        {"flags changed, repeated by the system",
         {{key(Kind::flagsChanged, trigger, 5, false, true), pressedAt(5)},
          {key(Kind::flagsChanged, trigger, 6, false, true), consumed},
          {key(Kind::flagsChanged, trigger, 8, false, false), releasedAt(8)},
          {key(Kind::flagsChanged, trigger, 9, false, false), consumed}}},
        {"key-down and flags mixed count alike",
         {{key(Kind::keyDown, trigger, 1), pressedAt(1)},
          {key(Kind::flagsChanged, trigger, 2, false, true), consumed},
          {key(Kind::flagsChanged, trigger, 3, false, false), releasedAt(3)},
          {key(Kind::keyUp, trigger, 4), consumed}}},
        {"an up with nothing down",
         {{key(Kind::keyUp, trigger, 1), consumed}}},
        {"a lost release: a fresh key-down is a new press",
         {{key(Kind::keyDown, trigger, 100), pressedAt(100)},
          {key(Kind::keyDown, trigger, 900), pressedAt(900)},
          {key(Kind::keyDown, trigger, 930, true), consumed},
          {key(Kind::keyUp, trigger, 950), releasedAt(950)}}},
        {"other keys pass untouched",
         {{key(Kind::keyDown, letterA, 1), passed},
          {key(Kind::keyDown, trigger, 2), pressedAt(2)},
          {key(Kind::keyDown, letterA, 3, true), passed},
          {key(Kind::keyUp, letterA, 4), passed},
          {key(Kind::keyUp, trigger, 5), releasedAt(5)}}},
    };
    for (const auto& c : cases) runSteps(c.name, c.steps);
}

TEST(KeyEventFilter, EscapeIsCapturedPressByPressWhileEnabled) {
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"capture off: Escape passes",
         {{key(Kind::keyDown, escape, 1), passed}, {key(Kind::keyUp, escape, 2), passed}}},
        {"capture on: one discard, repeats silent, key-up consumed",
         {{key(Kind::keyDown, escape, 1), discard, true},
          {key(Kind::keyDown, escape, 30, true), consumed},
          {key(Kind::keyDown, escape, 60, true), consumed},
          {key(Kind::keyUp, escape, 70), consumed},
          {key(Kind::keyDown, escape, 80), discard},
          {key(Kind::keyUp, escape, 90), consumed}}},
        {"capture switched off between down and up still consumes the up",
         {{key(Kind::keyDown, escape, 1), discard, true},
          {key(Kind::keyDown, escape, 2, true), consumed, false},
          {key(Kind::keyUp, escape, 3), consumed},
          {key(Kind::keyDown, escape, 4), passed},
          {key(Kind::keyUp, escape, 5), passed}}},
        {"capture switched on while Escape is held: its repeats are consumed, no discard",
         {{key(Kind::keyDown, escape, 1), passed},
          {key(Kind::keyDown, escape, 30, true), consumed, true},
          {key(Kind::keyUp, escape, 40), consumed}}},
        {"flags changed on Escape passes",
         {{key(Kind::flagsChanged, escape, 1, false, true), passed, true}}},
    };
    for (const auto& c : cases) runSteps(c.name, c.steps);
}

TEST(KeyEventFilter, ResetAfterAMissingReleaseReportsTheNextPress) {
    KeyEventFilter filter(trigger);
    EXPECT_EQ(filter.process(key(Kind::flagsChanged, trigger, 1, false, true)), pressedAt(1));
    EXPECT_EQ(filter.process(key(Kind::flagsChanged, trigger, 5, false, true)), consumed);
    filter.resetFnKeyState();
    EXPECT_FALSE(filter.detector().wasPressed);
    EXPECT_EQ(filter.process(key(Kind::flagsChanged, trigger, 9, false, true)), pressedAt(9));
}

TEST(KeyEventFilter, ADisabledTapIsReenabledUnlessStopping) {
    for (const Kind kind : {Kind::tapDisabledByTimeout, Kind::tapDisabledByUserInput}) {
        KeyEventFilter filter(trigger);
        EXPECT_EQ(filter.process(key(kind, 0, 1)), (Outcome{Verdict::pass, std::nullopt, true}));
        filter.setStopping(true);
        EXPECT_EQ(filter.process(key(kind, 0, 2)), passed);
    }
}

}  // namespace
}  // namespace murmurline
