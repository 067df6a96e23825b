/*
 * Feeds sequences of key events to a KeyEventFilter and compares each whole Outcome: the verdict
 * for the tap, the dictation event if there is one, and whether the tap must be enabled again.
 * Tables of steps go through runSteps, which gives every case a fresh filter; tests that reset the
 * filter, change its trigger or mark it as stopping drive one directly. The filter remembers what
 * went before, so a step's expected outcome depends on the steps above it.
 */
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

// `flag` matters for flagsChanged, where true means the key is down; `repeat` marks a key-down
// sent because the key is held.
KeyboardEventTap::KeyEvent key(Kind kind, int code, int ms, bool repeat = false, bool flag = false) {
    return {kind, code, repeat, flag, at(ms)};
}

// The last field asks for the tap to be enabled again; it is true only for the tap-disabled events
// tested at the end.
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

void runSteps(const char* name, const std::vector<Step>& steps, int triggerKey = trigger) {
    KeyEventFilter filter(triggerKey);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // This tests whether the step holds a value, not what it is: `false` switches capture off,
        // and an absent value leaves it as earlier steps set it.
        if (steps[i].captureBefore) filter.setEscapeCaptureEnabled(*steps[i].captureBefore);
        EXPECT_EQ(filter.process(steps[i].event), steps[i].expected) << name << ", step " << i;
    }
}

// The filter remembers whether the trigger is down and reports a change, whichever kind of event
// brings it. In the flags case, true at 5 is a press, true at 6 is silent, false at 8 is the
// release and false at 9 is silent. A key-down without `repeat` is the exception: it counts as a
// press even while the key is thought down, so the downs at 100 and 900 both report, with no
// release made up between them.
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

// A captured Escape press stays captured to its key-up: the down at 1 gives the discard, and
// although capture goes off at 2, the repeat and the key-up are still consumed. Otherwise others
// would get a key-up without its key-down. When capture comes on during a hold, the repeat at 30
// and the key-up are consumed without a discard, since the press itself had already passed.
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

// Right Control is other applications' modifier: a press of another key while it is held
// hands them the chord, the trigger's press first, and drops the hold for dictation.
TEST(KeyEventFilter, AModifierTriggerPassesItsChordsOn) {
    constexpr int rightControl = 97;
    constexpr int letterC = 46;
    constexpr int leftShift = 42;
    // The verdict tells the tap to hand on the trigger's press, which was consumed earlier, and
    // then this key; the event tells dictation that the hold has become a chord.
    const Outcome chord{Verdict::passAfterTriggerPress, DictationShortcutEvent::fnChord(), false};
    // After a chord the release goes on to the others, who have the press by now, and is still
    // reported so that dictation sees the hold end.
    auto passedRelease = [](int ms) {
        return Outcome{Verdict::pass, DictationShortcutEvent::fn(FnKeyTransition::released(at(ms))), false};
    };
    // The first fresh press of another key makes the chord; after it, keys pass until the trigger
    // is released. In the late case C at 700 makes the chord, the trigger's own repeat at 730 and
    // A at 850 pass without another one, and the release at 900 passes with its event. That
    // release also ends the passing: the press at 1500 is consumed and reported as usual. A repeat
    // makes no chord, so a letter held since 1 leaves the hold begun at 10 alone.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"held alone: kept and reported, as any trigger",
         {{key(Kind::keyDown, rightControl, 10), pressedAt(10)},
          {key(Kind::keyDown, rightControl, 40, true), consumed},
          {key(Kind::keyUp, rightControl, 900), releasedAt(900)}}},
        // The filter knows no time: a key early in the hold and one after the overlay showed
        // push-to-talk make the same chord.
        {"a key soon after the press",
         {{key(Kind::keyDown, rightControl, 10), pressedAt(10)},
          {key(Kind::keyDown, letterA, 60), chord},
          {key(Kind::keyUp, letterA, 120), passed},
          {key(Kind::keyUp, rightControl, 150), passedRelease(150)}}},
        {"a key late in the hold, the trigger repeating meanwhile",
         {{key(Kind::keyDown, rightControl, 10), pressedAt(10)},
          {key(Kind::keyDown, rightControl, 300, true), consumed},
          {key(Kind::keyDown, letterC, 700), chord},
          {key(Kind::keyDown, rightControl, 730, true), passed},
          {key(Kind::keyDown, letterC, 760, true), passed},
          {key(Kind::keyUp, letterC, 800), passed},
          {key(Kind::keyDown, letterA, 850), passed},
          {key(Kind::keyUp, letterA, 870), passed},
          {key(Kind::keyUp, rightControl, 900), passedRelease(900)},
          {key(Kind::keyDown, rightControl, 1500), pressedAt(1500)},
          {key(Kind::keyUp, rightControl, 1900), releasedAt(1900)}}},
        {"another modifier makes a chord too (Control+Shift+T)",
         {{key(Kind::keyDown, rightControl, 10), pressedAt(10)},
          {key(Kind::keyDown, leftShift, 40), chord},
          {key(Kind::keyDown, 20, 60), passed},
          {key(Kind::keyUp, rightControl, 90), passedRelease(90)}}},
        {"repeats of a key held since before the press make no chord",
         {{key(Kind::keyDown, letterA, 1), passed},
          {key(Kind::keyDown, rightControl, 10), pressedAt(10)},
          {key(Kind::keyDown, letterA, 40, true), passed},
          {key(Kind::keyUp, letterA, 50), passed},
          {key(Kind::keyUp, rightControl, 600), releasedAt(600)}}},
        {"the trigger released first: the key after it is just a key",
         {{key(Kind::keyDown, rightControl, 10), pressedAt(10)},
          {key(Kind::keyUp, rightControl, 500), releasedAt(500)},
          {key(Kind::keyDown, letterA, 510), passed},
          {key(Kind::keyUp, letterA, 520), passed}}},
        {"Escape while capture is on is the discard, not a chord",
         {{key(Kind::keyDown, rightControl, 10), pressedAt(10), true},
          {key(Kind::keyDown, escape, 40), discard},
          {key(Kind::keyUp, escape, 50), consumed},
          {key(Kind::keyUp, rightControl, 60), releasedAt(60)}}},
        {"Escape in hands-free, the trigger up: the discard as before",
         {{key(Kind::keyDown, escape, 5), discard, true},
          {key(Kind::keyUp, escape, 6), consumed},
          {key(Kind::keyDown, letterA, 7), passed}}},
        {"Escape while capture is off is a chord like any key",
         {{key(Kind::keyDown, rightControl, 10), pressedAt(10)},
          {key(Kind::keyDown, escape, 40), chord},
          {key(Kind::keyUp, escape, 50), passed},
          {key(Kind::keyUp, rightControl, 60), passedRelease(60)}}},
    };
    // The trigger must be handed over here: under the default 464, key 97 would be an ordinary key
    // and pass.
    for (const auto& c : cases) runSteps(c.name, c.steps, rightControl);
}

// Fn, or a key named in the preference like F13, is no other application's modifier: keys
// typed during its hold pass on alone and the hold goes on.
TEST(KeyEventFilter, ATriggerThatIsNoModifierKeepsItsHoldThroughOtherKeys) {
    // Both codes run through the same steps: the letter at 60 passes without an event, and the
    // release at 500 is still consumed and reported, unlike the passed release after a chord.
    for (const int triggerKey : {trigger, 183 /* KEY_F13 */}) {
        runSteps("other key during the hold",
                 {{key(Kind::keyDown, triggerKey, 10), pressedAt(10)},
                  {key(Kind::keyDown, letterA, 60), passed},
                  {key(Kind::keyUp, letterA, 90), passed},
                  {key(Kind::keyUp, triggerKey, 500), releasedAt(500)}},
                 triggerKey);
    }
}

// A keyboard that sends KEY_FN makes it the trigger while Right Control is held: the old key's
// hold is forgotten, and it is an ordinary key from then on.
TEST(KeyEventFilter, AChangedTriggerKeyStartsAfresh) {
    KeyEventFilter filter(97);
    EXPECT_EQ(filter.process(key(Kind::keyDown, 97, 1)), pressedAt(1));
    // This leaves the filter in the middle of passing a chord on, the state that the change of
    // trigger has to clear.
    EXPECT_EQ(filter.process(key(Kind::keyDown, letterA, 2)),
              (Outcome{Verdict::passAfterTriggerPress, DictationShortcutEvent::fnChord(), false}));
    filter.setTriggerKeyCode(trigger);
    EXPECT_FALSE(filter.isPassingTriggerHold());
    // With the old hold kept, this key-up would carry a released event; as an ordinary key it
    // passes without one.
    EXPECT_EQ(filter.process(key(Kind::keyUp, 97, 3)), passed);
    EXPECT_EQ(filter.process(key(Kind::keyDown, trigger, 4)), pressedAt(4));
    // A letter during the new trigger's hold makes no chord, so the modifier rule has followed the
    // new code too.
    EXPECT_EQ(filter.process(key(Kind::keyDown, letterA, 5)), passed);
}

TEST(KeyEventFilter, ResetAfterAMissingReleaseReportsTheNextPress) {
    KeyEventFilter filter(trigger);
    EXPECT_EQ(filter.process(key(Kind::flagsChanged, trigger, 1, false, true)), pressedAt(1));
    // The filter still thinks the key down, so this flag is no change; without the reset below,
    // the one at 9 would be swallowed in the same way.
    EXPECT_EQ(filter.process(key(Kind::flagsChanged, trigger, 5, false, true)), consumed);
    filter.resetFnKeyState();
    EXPECT_FALSE(filter.detector().wasPressed);
    EXPECT_EQ(filter.process(key(Kind::flagsChanged, trigger, 9, false, true)), pressedAt(9));
}

TEST(KeyEventFilter, ADisabledTapIsReenabledUnlessStopping) {
    for (const Kind kind : {Kind::tapDisabledByTimeout, Kind::tapDisabledByUserInput}) {
        KeyEventFilter filter(trigger);
        EXPECT_EQ(filter.process(key(kind, 0, 1)), (Outcome{Verdict::pass, std::nullopt, true}));
        // A tap that is being shut down must stay disabled, so the same event now gives the plain
        // `passed` outcome, with no request to enable it again.
        filter.setStopping(true);
        EXPECT_EQ(filter.process(key(kind, 0, 2)), passed);
    }
}

}  // namespace
}  // namespace murmurline
