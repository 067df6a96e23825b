/*
 * Drives a key reader with hand-made input records and checks what reaches the filter and what is
 * emitted again. Records written to one pipe are read by pump(), which asks the filter for a
 * verdict on each key event; whatever passes comes out of a second pipe. The fixture keeps the
 * filter's view in `seen`, while reemittedKeys() drains the output. A settable key state stands in
 * for the device's own, which the reader consults after lost records.
 */
#include "Platform/Linux/EvdevKeyReader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace murmurline {
namespace {

using Kind = KeyboardEventTap::KeyEvent::Kind;
using Verdict = KeyboardEventTap::Verdict;

constexpr int trigger = KEY_RIGHTCTRL;

// Splits the milliseconds into the two time fields: 1250 becomes 1 second and 250000 microseconds.
input_event record(int type, int code, int value, int ms) {
    input_event event{};
    event.input_event_sec = ms / 1000;
    event.input_event_usec = (ms % 1000) * 1000;
    event.type = static_cast<__u16>(type);
    event.code = static_cast<__u16>(code);
    event.value = value;
    return event;
}
input_event keyRecord(int code, int value, int ms) { return record(EV_KEY, code, value, ms); }
// A SYN_REPORT ends a frame: the records before it belong together.
input_event report(int ms) { return record(EV_SYN, SYN_REPORT, 0, ms); }

// One key event as the filter received it. The defaulted comparison lets a test compare a whole
// sequence at once, including order and times.
struct Seen {
    Kind kind;
    int code;
    bool repeat;
    Timestamp at;
    bool operator==(const Seen&) const = default;
};

// A device read through a pipe, its re-emission written to another pipe; the filter consumes
// the trigger key, as the real one does.
class EvdevPipe : public ::testing::Test {
protected:
    void SetUp() override {
        // Non-blocking ends matter on both pipes: with nothing left to read, read() fails at once
        // instead of hanging the test.
        ASSERT_EQ(::pipe2(in_, O_NONBLOCK | O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out_, O_NONBLOCK | O_CLOEXEC), 0);
        // The reader gets the read end of one pipe and the write end of the other. The callback
        // looks at `hardware` when it is called, so a test can change the key state after this
        // point.
        reader = std::make_unique<EvdevKeyReader>(in_[0], out_[1], [this] { return hardware; });
    }
    void TearDown() override {
        // unplug() leaves -1 behind, so a descriptor it has closed isn't closed a second time
        // here.
        for (int fd : {in_[0], in_[1], out_[0], out_[1]})
            if (fd >= 0) ::close(fd);
    }

    void write(const std::vector<input_event>& records) {
        ASSERT_EQ(::write(in_[1], records.data(), records.size() * sizeof(input_event)),
                  static_cast<ssize_t>(records.size() * sizeof(input_event)));
    }
    // With the only write end closed, the reader still gets the records already in the pipe and
    // then end of file, which plays the part of a device that was removed.
    void unplug() {
        ::close(in_[1]);
        in_[1] = -1;
    }
    EvdevKeyReader::Status pump() {
        return reader->pump([this](const KeyboardEventTap::KeyEvent& event) {
            seen.push_back({event.kind, event.keyCode, event.autorepeat, event.timestamp});
            return event.keyCode == trigger ? Verdict::consume : Verdict::pass;
        });
    }
    // Drains the output pipe, so each call returns just what was emitted since the last one.
    // Record types other than EV_KEY and EV_SYN are skipped.
    std::vector<std::pair<int, int>> reemittedKeys() {  // (code, value), SYN frames as (-1, 0)
        std::vector<std::pair<int, int>> keys;
        input_event event;
        while (::read(out_[0], &event, sizeof event) == sizeof event) {
            if (event.type == EV_KEY) keys.emplace_back(event.code, event.value);
            if (event.type == EV_SYN) keys.emplace_back(-1, 0);
        }
        return keys;
    }

    std::unique_ptr<EvdevKeyReader> reader;
    // An empty KeyState means no key is down; an empty optional means the state can't be read.
    std::optional<EvdevKeyReader::KeyState> hardware = EvdevKeyReader::KeyState{};
    std::vector<Seen> seen;

private:
    int in_[2] = {-1, -1};
    int out_[2] = {-1, -1};
};

Timestamp ms(int value) { return Timestamp(std::chrono::milliseconds(value)); }

TEST_F(EvdevPipe, RepeatsReachTheFilterAsRepeatsAndOnlyTheTriggerKeyIsHeldBack) {
    write({keyRecord(trigger, 1, 1000), report(1000), keyRecord(trigger, 2, 1250), report(1250),
           keyRecord(KEY_A, 1, 1300), report(1300), keyRecord(KEY_A, 2, 1330), report(1330),
           keyRecord(KEY_A, 0, 1340), report(1340), keyRecord(trigger, 0, 1400), report(1400)});
    EXPECT_EQ(pump(), EvdevKeyReader::Status::drained);
    EXPECT_EQ(seen, (std::vector<Seen>{{Kind::keyDown, trigger, false, ms(1000)},
                                       {Kind::keyDown, trigger, true, ms(1250)},
                                       {Kind::keyDown, KEY_A, false, ms(1300)},
                                       {Kind::keyDown, KEY_A, true, ms(1330)},
                                       {Kind::keyUp, KEY_A, false, ms(1340)},
                                       {Kind::keyUp, trigger, false, ms(1400)}}));
    // A frame whose only key is consumed leaves nothing behind, not even its SYN: six frames go in
    // and the three of KEY_A come out.
    EXPECT_EQ(reemittedKeys(), (std::vector<std::pair<int, int>>{
                                   {KEY_A, 1}, {-1, 0}, {KEY_A, 2}, {-1, 0}, {KEY_A, 0}, {-1, 0}}));
}

// A chord with the trigger: the filter lets the key pass after the trigger's press, which the
// watch re-emits at once on the device that holds the trigger, in a frame ahead of the key's;
// the rest of the hold passes as it comes.
TEST_F(EvdevPipe, TheTriggerKeptBackIsPressedAheadOfTheChordsKey) {
    write({keyRecord(trigger, 1, 1000), report(1000), keyRecord(trigger, 2, 1250), report(1250),
           record(EV_MSC, MSC_SCAN, 0x70004, 1300), keyRecord(KEY_A, 1, 1300), report(1300),
           keyRecord(KEY_A, 0, 1340), report(1340), keyRecord(trigger, 2, 1380), report(1380),
           keyRecord(trigger, 0, 1400), report(1400)});
    bool chord = false;
    bool emittedElsewhere = true;
    // Never pumped, so it has seen no key go down; its descriptors are invalid because nothing
    // should be written through it.
    EvdevKeyReader otherKeyboard(-1, -1, [] { return EvdevKeyReader::KeyState{}; });
    reader->pump([&](const KeyboardEventTap::KeyEvent& event) {
        if (event.keyCode == KEY_A && event.kind == Kind::keyDown) chord = true;
        if (!chord) return event.keyCode == trigger ? Verdict::consume : Verdict::pass;
        // The trigger's press has to be emitted from inside the filter, before the verdict is
        // returned, because KEY_A is written only after that. The other keyboard is asked first to
        // show that the request has no effect where the trigger isn't held.
        if (event.keyCode == KEY_A && event.kind == Kind::keyDown) {
            emittedElsewhere = otherKeyboard.emitPressIfHeld(trigger);
            EXPECT_TRUE(reader->emitPressIfHeld(trigger));
            return Verdict::passAfterTriggerPress;
        }
        return Verdict::pass;
    });
    EXPECT_FALSE(emittedElsewhere) << "a keyboard without the trigger down re-emits nothing";
    // The repeat at 1250, consumed before the chord, is not made up for later; the one at 1380
    // passes as value 2. The scan code record doesn't show here because reemittedKeys() skips its
    // type.
    EXPECT_EQ(reemittedKeys(), (std::vector<std::pair<int, int>>{{trigger, 1},
                                                                 {-1, 0},
                                                                 {KEY_A, 1},
                                                                 {-1, 0},
                                                                 {KEY_A, 0},
                                                                 {-1, 0},
                                                                 {trigger, 2},
                                                                 {-1, 0},
                                                                 {trigger, 0},
                                                                 {-1, 0}}));
    EXPECT_FALSE(reader->emitPressIfHeld(trigger)) << "released";
}

TEST_F(EvdevPipe, ADroppedBufferIsResynchronisedFromTheDevicesKeyState) {
    write({keyRecord(trigger, 1, 1000), report(1000), keyRecord(KEY_B, 1, 1010), report(1010)});
    pump();
    // Forgets the ordinary presses, as the next line does for the output, so that the checks below
    // see only what the resynchronisation produced.
    seen.clear();
    reemittedKeys();
    // The trigger key's release and B's were lost; C went down meanwhile. What follows the
    // drop up to its report is incomplete and discarded.
    hardware->set(KEY_C);
    write({record(EV_SYN, SYN_DROPPED, 0, 1100), keyRecord(KEY_D, 1, 1101), report(1200)});
    pump();
    // The reader held B and the trigger as down while the device now reports only C, so the
    // difference is two releases and one press, all stamped with the closing report's time of
    // 1200. KEY_D, sent between drop and report, leaves no trace.
    EXPECT_EQ(seen, (std::vector<Seen>{{Kind::keyUp, KEY_B, false, ms(1200)},
                                       {Kind::keyUp, trigger, false, ms(1200)},
                                       {Kind::keyDown, KEY_C, false, ms(1200)}}));
    // The made-up events go out as one frame with a single SYN. The trigger's release is missing
    // because the filter consumed it, just like a real one.
    EXPECT_EQ(reemittedKeys(), (std::vector<std::pair<int, int>>{{KEY_B, 0}, {KEY_C, 1}, {-1, 0}}));
    EXPECT_FALSE(reader->keysDown()[trigger]);
    EXPECT_TRUE(reader->keysDown()[KEY_C]);
}

TEST_F(EvdevPipe, ADeviceThatDisappearsEndsItsReader) {
    write({keyRecord(KEY_A, 1, 1000), report(1000)});
    unplug();
    EXPECT_EQ(pump(), EvdevKeyReader::Status::gone);
    // The press that was already in the pipe is still delivered before the end is reported.
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(EvdevPipe, ADeviceGoneInTheMiddleOfAResyncEndsItsReader) {
    hardware.reset();  // its key state can no longer be read
    // The pipe stays open here, so `gone` can only come from the key state that couldn't be read
    // when the report closed the drop.
    write({record(EV_SYN, SYN_DROPPED, 0, 1), report(2)});
    EXPECT_EQ(pump(), EvdevKeyReader::Status::gone);
}

}  // namespace
}  // namespace murmurline
