/*
 * Checks how a final transcript is divided into segments that were processed earlier and ranges
 * that still need work. anchoredPlan() gets the transcript and the earlier segments and gives
 * ordered pieces, or no plan when no segment can be anchored. Tables of cases pin down where a
 * segment may match and where the cuts fall. Two broader tests go through subsets of sentences and
 * generated transcripts, put the pieces together again and compare the outcome with the
 * transcript, so lost or doubled text shows up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "Text/WordRuns.h"
#include "Transcription/StreamingTranscriptReconciler.h"

namespace murmurline {
namespace {

using Reconciler = StreamingTranscriptReconciler;
using Plan = Reconciler::AnchoredPlan;
using Reused = Plan::ReusedSegment;
using Unprocessed = Plan::UnprocessedRange;
using Texts = std::vector<std::string>;

// Reused pieces as "#index", unprocessed ones as their source.
Texts describe(const Plan& plan) {
    // The number is the position in the list given to anchoredPlan(), not the order in the
    // transcript, so a plan can read "#1", "#0".
    Texts out;
    for (const auto& piece : plan.pieces) {
        if (const auto* reused = std::get_if<Reused>(&piece))
            out.push_back("#" + std::to_string(reused->index));
        else
            out.push_back(std::get<Unprocessed>(piece).source);
    }
    return out;
}

// The final text as the polisher assembles it, with each reused segment standing for itself.
std::string assemble(const Plan& plan, const Texts& segments) {
    std::string out;
    for (const auto& piece : plan.pieces) {
        // Pieces are cut without the space between them, so one is put back here. Space inside
        // leadingText or trailingText belongs to that text: a trailing " :)" brings its own.
        if (!out.empty()) out += ' ';
        if (const auto* reused = std::get_if<Reused>(&piece))
            out += reused->leadingText + segments[reused->index] + reused->trailingText;
        else
            out += std::get<Unprocessed>(piece).source;
    }
    return out;
}

std::string join(const Texts& texts) {
    std::string out;
    for (const auto& text : texts) out += (out.empty() ? "" : " ") + text;
    return out;
}

TEST(StreamingTranscriptReconciler, AnchorsEarlierSegmentsAndReprocessesTheRest) {
    const Texts segments = {"One two three.", "Four five."};
    // The first two sentences match one after the other from the start, 3 + 2 = 5 words, and the
    // last three words are left as a single range. Its preceding context is transcript text across
    // both reused segments, not just the nearest one.
    const auto plan = Reconciler::anchoredPlan("One two three. Four five. Six seven eight.", segments);
    ASSERT_TRUE(plan);
    EXPECT_EQ(describe(*plan), (Texts{"#0", "#1", "Six seven eight."}));
    const auto& range = std::get<Unprocessed>(plan->pieces[2]);
    EXPECT_EQ(range.precedingContext, "One two three. Four five.");
    EXPECT_EQ(range.followingContext, "");
    EXPECT_EQ(range.wordCount, 3u);
    EXPECT_EQ(plan->reusedSegmentCount, 2u);
    EXPECT_EQ(plan->reusedWordCount, 5u);
    EXPECT_EQ(plan->reprocessedWordCount, 3u);
    EXPECT_EQ(plan->reprocessedRangeCount, 1u);
    EXPECT_EQ(std::get<Reused>(plan->pieces[1]).sourceWordCount, 2u);
}

TEST(StreamingTranscriptReconciler, AnswersNoneWhenNothingAnchors) {
    // A match has to keep the sentence ends: "Hello there." does not fit "hello there, how", nor
    // "We went home." the start of "We went home and slept." Away from the cursor, the place where
    // the last anchored segment ended or the transcript's start, three words are too few to trust,
    // and five words that occur twice are ambiguous.
    const struct {
        const char* name;
        Texts segments;
        const char* final;
    } cases[] = {
        {"sentence end became a comma", {"Hello there.", "How are you?"}, "hello there, how are you?"},
        {"no earlier segments", {}, "Anything at all."},
        {"final has no words", {"Hello."}, " ... !"},
        {"short segment only later than the cursor", {"Alpha beta gamma."}, "New words first. Alpha beta gamma."},
        {"long segment twice, never at the cursor", {"one two three four five."},
         "Start here. One two three four five. One two three four five."},
        {"match runs into the next sentence", {"We went home."}, "We went home and slept."},
        {"only punctuation", {"... !"}, "Fine. Yes."},
    };
    for (const auto& c : cases) EXPECT_FALSE(Reconciler::anchoredPlan(c.final, c.segments)) << c.name;
}

TEST(StreamingTranscriptReconciler, FollowsTheAnchoringPasses) {
    // At the cursor a short segment is enough. Past it, four words with a single match anchor and
    // three do not, so in the first case "Alpha beta gamma." is reprocessed together with the
    // inserted sentence. A segment found to lie before the cursor waits for a second pass, where
    // "First one is here." still finds its place and the shorter "First one here." does not.
    const struct {
        const char* name;
        Texts segments;
        const char* final;
        // Expected pieces in the form describe() gives. Neighbouring sentences without an anchor
        // come out as one range, as in the revised middle sentence, where the three words after it
        // are too few to anchor past the gap.
        Texts pieces;
    } cases[] = {
        {"short segment after an inserted sentence is reprocessed", {"First one here.", "Alpha beta gamma."},
         "First one here. Inserted new sentence. Alpha beta gamma.", {"#0", "Inserted new sentence. Alpha beta gamma."}},
        {"four-word segment with one match is anchored past the cursor", {"First one here.", "Alpha beta gamma delta."},
         "First one here. Inserted new sentence. Alpha beta gamma delta.", {"#0", "Inserted new sentence.", "#1"}},
        {"deferred segment anchors in the second pass", {"Alpha beta gamma delta.", "First one is here."},
         "First one is here. Alpha beta gamma delta.", {"#1", "#0"}},
        {"deferred short segment stays unanchored", {"Alpha beta gamma delta.", "First one here."},
         "First one here. Alpha beta gamma delta.", {"First one here.", "#0"}},
        {"segment without words is skipped", {"...", "One two three."}, "One two three. Four.", {"#2", "Four."}},
        {"case, spacing and punctuation do not matter", {"hello   THERE!"}, "Hello there! Next", {"#0", "Next"}},
        {"a segment without an end anchors inside its sentence", {"Done.", "and then we"}, "Done. and then we went home.",
         {"#0", "#1", "went home."}},
        {"a segment without an end does not anchor at the transcript end", {"Done.", "and then we"},
         "Done. and then we", {"#0", "and then we"}},
        {"revised middle sentence", {"One two three.", "Four five six.", "Seven eight nine."},
         "One two three. Four fife six. Seven eight nine.", {"#0", "Four fife six. Seven eight nine."}},
    };
    for (const auto& c : cases) {
        const auto plan = Reconciler::anchoredPlan(c.final, c.segments);
        ASSERT_TRUE(plan) << c.name;
        // The cases are const, so the renaming below works on a copy. Only the case with "..." in
        // front uses "#2"; a skipped segment still takes up an index.
        Texts expected = c.pieces;
        // Cases written with "#2" mean the second segment of a list that starts with a skipped one.
        for (auto& piece : expected)
            if (piece == "#2") piece = "#1";
        EXPECT_EQ(describe(*plan), expected) << c.name;
    }
}

TEST(StreamingTranscriptReconciler, CutsUnprocessedRangesWhereSentencesMeet) {
    const struct {
        const char* name;
        Texts segments;
        const char* final;
        Texts pieces;
        // What the pieces put together give, when not the transcript itself.
        const char* assembled = nullptr;
    } cases[] = {
        {"opening quotation mark after a reused sentence", {"I said yes to that."},
         "I said yes to that. \"We go now,\" she said.", {"#0", "\"We go now,\" she said."}},
        {"reused sentence keeps its own opening mark", {"\"We go now,\" she said."},
         "I said yes to that. \"We go now,\" she said.", {"I said yes to that.", "#0"}},
        {"brackets on both sides", {"First part is done.", "(Then the rest follows.)"},
         "First part is done. (An aside here.) [More text.] (Then the rest follows.)",
         {"#0", "(An aside here.) [More text.]", "#1"}},
        {"segment ending inside a sentence keeps its own trailing marks", {"Er sagte \u00BBja.\u00AB"},
         "Er sagte \u00BBja.\u00AB (Wirklich?) Ja.", {"#0", "(Wirklich?) Ja."}},
        {"segment ending inside a sentence with a comma", {"Done.", "and then we,"},
         "Done. and then we, went (home).", {"#0", "#1", "went (home)."}},
        {"curly quotes and guillemets", {"Er sagte ja."},
         "Er sagte ja. \u00BBGut so\u00AB, meinte sie. \u201CFine.\u201D", {"#0", "\u00BBGut so\u00AB, meinte sie. \u201CFine.\u201D"}},
        // A segment's own edge marks stand for the transcript's there, even when they differ.
        {"segment's comma where the transcript has a semicolon", {"We can go now,"},
         "We can go now; then we eat at home.", {"#0", "then we eat at home."}, "We can go now, then we eat at home."},
        {"segment's comma where the transcript has a colon", {"Il a dit,"},
         "Il a dit: \u00AB Je reviens demain. \u00BB", {"#0", "\u00AB Je reviens demain. \u00BB"},
         "Il a dit, \u00AB Je reviens demain. \u00BB"},
        {"segment's straight quotation mark where the transcript has a curly one", {"\"Come back now,\" she said."},
         "\u201CCome back now,\u201D she said. Then he left.", {"#0", "Then he left."},
         "\"Come back now,\" she said. Then he left."},
    };
    for (const auto& c : cases) {
        const auto plan = Reconciler::anchoredPlan(c.final, c.segments);
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(describe(*plan), c.pieces) << c.name;
        // Most cases must give the transcript back exactly. Where assembled is set, the segment's
        // edge mark replaces the transcript's: "now;" becomes "now," because the segment was "We
        // can go now,".
        EXPECT_EQ(assemble(*plan, c.segments), c.assembled ? c.assembled : c.final) << c.name;
    }
}

// Text without a word next to a reused segment, where no unprocessed range can take it,
// travels with that segment.
TEST(StreamingTranscriptReconciler, KeepsWordlessTextBesideReusedSegments) {
    // leading and trailing are the texts expected at the ends of the plan. In the case with
    // inverted marks the one before the middle segment is not compared by itself, but assemble()
    // would miss it if it were lost.
    const struct {
        const char* name;
        Texts segments;
        const char* final;
        const char* leading;
        const char* trailing;
    } cases[] = {
        {"emoji after the last sentence", {"Thanks for the help."}, "Thanks for the help. \U0001F44D", "", " \U0001F44D"},
        {"emoticon after the last sentence", {"See you at the station tomorrow."},
         "See you at the station tomorrow. :)", "", " :)"},
        {"emoji before the first sentence", {"Thanks for all the help."}, "\U0001F44D Thanks for all the help.",
         "\U0001F44D ", ""},
        {"opening quotation mark between two reused sentences", {"He left.", "Come back now,\" she said."},
         "He left. \"Come back now,\" she said.", "\"", ""},
        {"inverted marks between reused sentences", {"Hola amigo.", "C\u00F3mo est\u00E1s?", "Qu\u00E9 bien!"},
         "Hola amigo. \u00BFC\u00F3mo est\u00E1s? \u00A1Qu\u00E9 bien!", "\u00A1", ""},
    };
    for (const auto& c : cases) {
        const auto plan = Reconciler::anchoredPlan(c.final, c.segments);
        ASSERT_TRUE(plan) << c.name;
        // As many pieces as segments leaves no room for a range beside them, so the wordless text
        // has to sit in a reused piece.
        ASSERT_EQ(plan->pieces.size(), c.segments.size()) << c.name << ": every segment is reused";
        // std::get throws when the piece is not a reused segment, which fails the test as well.
        const auto& last = std::get<Reused>(plan->pieces.back());
        const auto& first = std::get<Reused>(plan->pieces.front());
        // With a single segment, front and back are the same piece, and both of its texts are
        // checked.
        EXPECT_EQ((c.segments.size() == 1 ? first : last).leadingText, c.leading) << c.name;
        EXPECT_EQ(last.trailingText, c.trailing) << c.name;
        EXPECT_EQ(assemble(*plan, c.segments), c.final) << c.name;
        EXPECT_EQ(plan->reprocessedRangeCount, 0u) << c.name;
    }
}

TEST(StreamingTranscriptReconciler, AnchorsSentencesWithASpacedSymbolBeforeTheTerminator) {
    // The symbol stands apart from the last word and holds no word itself, yet the sentence must
    // run on to the terminator behind it. A cut at the last word would leave the symbol outside
    // its segment.
    const Texts segments = {"Das kostet 5 \u20AC.", "It was great \U0001F44D.", "So I was thinking \u2026"};
    const std::string final = join(segments) + " Then we left.";
    const auto plan = Reconciler::anchoredPlan(final, segments);
    ASSERT_TRUE(plan);
    EXPECT_EQ(describe(*plan), (Texts{"#0", "#1", "#2", "Then we left."}));
}

// Whatever subset of a transcript's sentences was processed before, the plan covers every
// character once: reused segments standing for themselves reassemble the transcript.
TEST(StreamingTranscriptReconciler, PlanCoversTheTranscriptExactlyOnce) {
    // Sentences with awkward ends: a period inside "3.5", a terminator inside quotation marks, a
    // symbol before the period, and one short sentence wholly in brackets.
    const Texts sentences = {
        "I said yes to that.", "\"We go now,\" she said.", "Das kostet 5 \u20AC.", "(Really?)",
        "It was great \U0001F44D.", "So I was thinking \u2026", "He said \u201Cyes.\u201D", "It costs 3.5 million.",
    };
    const std::string final = join(sentences);
    const auto finalWords = WordRuns::in(final);
    std::size_t plans = 0;
    // Each bit picks one sentence, so mask 5 processes the first and the third. Mask 0 is left out
    // because an empty list gives no plan. The eight sentences make 255 subsets.
    for (unsigned mask = 1; mask < (1u << sentences.size()); ++mask) {
        Texts processed;
        for (std::size_t i = 0; i < sentences.size(); ++i)
            if (mask & (1u << i)) processed.push_back(sentences[i]);
        const auto plan = Reconciler::anchoredPlan(final, processed);
        if (!plan) continue;
        ++plans;
        // Indexes in the plan refer to processed, not to sentences, so the same list must be
        // passed here.
        const std::string assembled = assemble(*plan, processed);
        EXPECT_EQ(assembled, final) << "mask " << mask;
        EXPECT_EQ(WordRuns::in(assembled).size(), finalWords.size()) << "mask " << mask;
        // Together the two counts must give each word once; a word in two pieces or in none would
        // change the sum.
        EXPECT_EQ(plan->reusedWordCount + plan->reprocessedWordCount, finalWords.size()) << "mask " << mask;
    }
    // Every subset that contains the first sentence anchors at least that one.
    EXPECT_GE(plans, 1u << (sentences.size() - 1));
}

// Transcripts of sentences and wordless stretches (emoji, emoticons, dashes, opening marks
// written against the next sentence), against segmentations that process any of the sentences,
// sometimes out of order: the pieces put together give the transcript back exactly.
TEST(StreamingTranscriptReconciler, GeneratedPlansReproduceTheTranscript) {
    const Texts sentencePool = {
        "The train leaves at noon.", "We should pack tonight.", "Did you call the hotel?", "That sounds great!",
        "\"Come back now,\" she said.", "It costs 5 \u20AC.", "Ma\u00F1ana vamos al mercado.",
        "Bring the blue umbrella.", "I was thinking \u2026", "(Only if it rains.)", "Er sagte \u00BBja.\u00AB",
        "See you at the station tomorrow.",
    };
    const Texts wordless = {"\U0001F44D", ":)", "\u2014", "\U0001F600\U0001F600", "*"};
    const Texts openers = {"\u00BF", "\u00A1", "\"", "\u201C"};
    // The fixed seed repeats the same rounds from run to run with one standard library.
    // std::shuffle may draw differently in another, so a failing round number is tied to the
    // library it came from.
    std::mt19937 random(20261216);
    const auto chance = [&](int percent) { return int(random() % 100) < percent; };
    std::size_t plans = 0;
    for (int round = 0; round < 400; ++round) {
        Texts order = sentencePool;
        std::shuffle(order.begin(), order.end(), random);
        // Keeps two to six of the twelve sentences. They are taken from a shuffled pool, so no
        // sentence occurs twice in a transcript and matches stay unambiguous.
        order.resize(2 + random() % 5);
        Texts items;
        Texts sentences;  // as the segments give them: without any opener written against them
        for (const auto& sentence : order) {
            if (chance(30)) items.push_back(wordless[random() % wordless.size()]);
            // The opener goes into the transcript but not into sentences, so the plan has to carry
            // it as text of its own, either beside the reused segment or in a range.
            items.push_back((chance(25) ? openers[random() % openers.size()] : "") + sentence);
            sentences.push_back(sentence);
        }
        if (chance(40)) items.push_back(wordless[random() % wordless.size()]);
        const std::string final = join(items);

        Texts processed;
        for (const auto& sentence : sentences)
            if (chance(60)) processed.push_back(sentence);
        // Puts the first and last processed sentences in the wrong order, so that some segments
        // turn up before the cursor.
        if (processed.size() > 1 && chance(20)) std::swap(processed.front(), processed.back());
        const auto plan = Reconciler::anchoredPlan(final, processed);
        // A round may have no plan, for instance when no sentence was processed. The check after
        // the loop asks for more than 200 plans in 400 rounds, so skipping cannot hide a failure
        // to anchor.
        if (!plan) continue;
        ++plans;
        EXPECT_EQ(assemble(*plan, processed), final) << "round " << round;
        EXPECT_EQ(plan->reusedWordCount + plan->reprocessedWordCount, WordRuns::in(final).size()) << "round " << round;
    }
    EXPECT_GT(plans, 200u);
}

TEST(StreamingTranscriptReconciler, ContextsAreSlicedFromTheTranscript) {
    // 80 numbered words and "end." make 554 characters, well over the 320 that a context may have.
    std::string longOpening;
    for (int i = 0; i < 80; ++i) longOpening += "word" + std::to_string(i) + " ";
    longOpening += "end.";
    const Texts segments = {longOpening};
    const auto plan = Reconciler::anchoredPlan(longOpening + " Fresh words here. " + longOpening, segments);
    ASSERT_TRUE(plan);
    ASSERT_EQ(describe(*plan).size(), 2u);  // the repeated sentence matches once at the cursor only
    const auto& range = std::get<Unprocessed>(plan->pieces[1]);
    // The range starts at its first word, without the space that parted it from the reused
    // segment, and runs on through the second copy of the long sentence. That is why nothing is
    // left for the following context.
    EXPECT_EQ(range.source.substr(0, 18), "Fresh words here. ");
    EXPECT_LE(range.precedingContext.size(), 320u);
    // When the text before a range is too long, the part nearest to the range is kept, so the
    // slice still ends with the opening's last word.
    EXPECT_EQ(range.precedingContext.substr(range.precedingContext.size() - 4), "end.");
    EXPECT_EQ(range.followingContext, "");
}

}  // namespace
}  // namespace murmurline
