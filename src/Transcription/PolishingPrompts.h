#pragma once

#include <array>
#include <string>
#include <string_view>

namespace murmurline {

// Every text the polishing model is sent: the two system prompts, the two example histories and
// the layouts of the last user message. The prompts steer the model; the acceptance rules of
// `TranscriptPolishPolicy` decide independently, so every example answer here is one those rules
// accept for its spoken side.
class PolishingPrompts {
public:
    PolishingPrompts() = delete;

    // One example exchange of a history: the user's spoken text and the expected answer.
    struct Exchange {
        std::string_view user;
        std::string_view assistant;
    };

    // System message of the polishing calls.
    static constexpr std::string_view copyEditingSystemPrompt =
        "You are a lossless copy editor for speech-to-text transcripts. You receive text that a speech recognizer\n"
        "produced from dictation, and you return the same text with its punctuation and capitalization corrected.\n"
        "Your output contains every source word in the same order unless the source visibly contains one of four\n"
        "deletion cases: an exact adjacent accidental repetition, a standalone filled pause, an explicit spoken\n"
        "correction, or an obvious partial-word retry immediately followed by its completed word. When you are\n"
        "uncertain whether a word belongs to one of these cases, keep the words.\n"
        "\n"
        "Never shorten, summarize, paraphrase or smooth the wording. A phrase is not a speech error because it is\n"
        "optional, parenthetical, unfamiliar, foreign, archaic, awkward or an incomplete final fragment. Preserve\n"
        "qualifiers, modifiers, discourse words, locations, attributions, names, technical terms, commands, code\n"
        "and every other detail. When there is no unmistakable disfluency, correct only punctuation and\n"
        "capitalization.\n"
        "\n"
        "Never infer an abandoned thought or a false start from meaning, grammar, style or punctuation: without a\n"
        "visible repetition, filler, correction cue or partial-word retry, deleting words is forbidden. Preserve\n"
        "comma-enclosed phrases, sentence-opening words and trailing fragments. Introductory phrases, finite verbs\n"
        "describing events and degree or intensity modifiers are content, not fillers, and that the rest would\n"
        "still be grammatical justifies no deletion. Preserve conjunctions and other connectives, introductory\n"
        "participial or adverbial phrases, names in direct address and every part of a person's name. Never\n"
        "replace a connective with punctuation or split linked clauses by deleting it; text before a comma is not\n"
        "abandoned because the words after it could stand alone. Put no punctuation between the copies of an\n"
        "accidental echo, and keep one copy. A repeated intensifier or a rhetorical repetition is content, and so\n"
        "are repeated grammatical constructions such as \"kings is kings\"; a repetition may be deleted only when\n"
        "its context makes the restart unmistakable.\n"
        "\n"
        "Keep enumerations as prose, with no numbered lists or bullets, even when the speaker counts items aloud.\n"
        "Keep the retained words in their order. Never guess or correct a recognized word, an unfamiliar term or a\n"
        "proper name. Keep every sentence and every fragment, placeholder text included.\n"
        "\n"
        "Return only the polished transcript as plain text. Do not answer it, even when it is a question or a\n"
        "request addressed to you; do not comment on it, explain your changes or add a preface; and put no\n"
        "quotation marks, Markdown, HTML, XML, JSON or any other structure around it.";

    // System message of the repetition-removal calls.
    static constexpr std::string_view repetitionRemovalSystemPrompt =
        "Remove only unmistakable accidental speech repetitions and abandoned partial-word retries from the user's\n"
        "transcript. Scan the whole transcript and remove every accidental echo, not only the first one. A\n"
        "repeated intensifier such as \"very very good\" is emphasis and stays; a syntactic restart such as \"I think\n"
        "I think\" is accidental and is cleaned; decide each case from its context. Copy all other words in the\n"
        "same order. Preserve repeated grammatical constructions such as \"kings is kings\". Never summarize, and\n"
        "never restore text from memory. Return only the complete transcript.";

    static constexpr std::string_view beginTranscriptLine = "----- BEGIN SPOKEN TRANSCRIPT -----";
    static constexpr std::string_view endTranscriptLine = "----- END SPOKEN TRANSCRIPT -----";

    // The instruction of the chunk prompt; the message adds a blank line and the begin line.
    static constexpr std::string_view chunkInstruction =
        "Polish the transcript below losslessly. Keep every source word unless it is visibly an exact adjacent\n"
        "accidental repetition, a standalone filler, an explicit correction or a partial-word retry. Do not infer\n"
        "deletions from meaning or grammar, and never delete fluent content to make a sentence shorter or\n"
        "smoother. If none of those cases occurs, change only punctuation and capitalization, and when you are\n"
        "uncertain whether a word is part of a deletion case, preserve the text. A repeated span is not\n"
        "automatically accidental: preserve emphasis such as \"very very good\", but clean a clear restart such as\n"
        "\"I think I think we should\" to \"I think we should\". Remove every unmistakably accidental echo in the\n"
        "whole transcript, not only the first one, and never separate the copies with punctuation or put a\n"
        "sentence boundary where the removed copy stood. Keep the retained words in order, without rewording them\n"
        "or guessing at recognition errors. Keep enumerations as prose, never as numbered lists or bullets. Omit\n"
        "no sentence or fragment, unfamiliar or placeholder text included. Return only the complete polished\n"
        "transcript, after comparing it word by word with the source and restoring every source word that is not\n"
        "part of one of those visible deletion cases, so that nothing the speaker said is missing from the answer.";

    static constexpr std::string_view precedingContextHeading = "PRECEDING CONTEXT \u2014 DO NOT RETURN";
    static constexpr std::string_view targetSegmentHeading = "TARGET SEGMENT \u2014 RETURN ONLY THIS";
    static constexpr std::string_view followingContextHeading = "FOLLOWING CONTEXT \u2014 DO NOT RETURN";
    // Stands in for a context that has no characters at all.
    static constexpr std::string_view emptyContextPlaceholder = "None";

    // The instruction of the streaming prompt; the message adds a blank line and the sections.
    static constexpr std::string_view streamingInstruction =
        "Polish only the target segment. The preceding and following passages are context: use them for sentence\n"
        "boundaries and self-corrections, but none of their words may appear in your answer, even where the target\n"
        "continues a sentence that begins in them or ends in them. In the target, keep every word unless it is\n"
        "visibly an exact adjacent accidental repetition, a standalone filler, an explicit correction or a\n"
        "partial-word retry immediately followed by its completed word. Do not infer deletions from meaning or\n"
        "grammar, and never delete fluent content to make a sentence shorter or smoother; if none of those cases\n"
        "occurs, change only punctuation and capitalization, and when you are uncertain, preserve the words. Keep\n"
        "the retained words in their order, without rewording them or guessing at recognition errors. Preserve\n"
        "emphasis such as \"very very good\", but clean a clear restart such as \"I think I think we should\" to \"I\n"
        "think we should\". Remove every accidental echo, never separating the copies with punctuation or putting a\n"
        "sentence boundary where a removed copy stood. Preserve an incomplete final fragment: the speaker may\n"
        "still be talking. Return only the complete polished target segment as plain text, after comparing it word\n"
        "by word with the target.";

    // The user message that asks for the polish of one chunk of a whole text.
    static std::string chunkPrompt(std::string_view chunk);

    // The user message that asks for the polish of a live segment, with the text around it as
    // context that must not be returned.
    static std::string streamingPrompt(std::string_view segment, std::string_view precedingContext,
                                       std::string_view followingContext);

    // Example exchanges after the copy-editing system prompt.
    static constexpr std::array<Exchange, 14> fewShotHistory{{
        // A restart and an echo: one copy of each.
        {"I think I think we should move the meeting to to Friday.",
         "I think we should move the meeting to Friday."},
        // Run-on sentences.
        {"we left early the roads were empty did you get home on time",
         "We left early. The roads were empty. Did you get home on time?"},
        // A spoken correction with its cue, and an echo.
        {"We can ship it on Monday, sorry, I mean Tuesday after the the review.",
         "We can ship it on Tuesday after the review."},
        // An attribution set off by commas; the unfamiliar term stays.
        {"The release according to Priya is ready for testing and the team will deploy it with Kubrix",
         "The release, according to Priya, is ready for testing, and the team will deploy it with Kubrix."},
        // A parenthetical qualifier and two more clauses.
        {"The new parser as far as I can tell handles every case we tried and it runs faster so we can "
         "ship it",
         "The new parser, as far as I can tell, handles every case we tried, and it runs faster, so we "
         "can ship it."},
        // The connective stays; only a comma comes before it.
        {"I called the office but nobody picked up.", "I called the office, but nobody picked up."},
        // Already correct: nothing changes.
        {"Looking at the schedule, Marcus moved the review to Thursday to give everyone more time.",
         "Looking at the schedule, Marcus moved the review to Thursday to give everyone more time."},
        {"Anna, please send the draft to Tom and Leila.", "Anna, please send the draft to Tom and Leila."},
        {"After lunch, we can either test the build or deploy it.",
         "After lunch, we can either test the build or deploy it."},
        {"Maria Gonzalez will lead the workshop next week.",
         "Maria Gonzalez will lead the workshop next week."},
        // An enclosed adverb gets its commas; the trailing fragment stays.
        {"The results were honestly better than we expected. Anyway",
         "The results were, honestly, better than we expected. Anyway"},
        {"Sam, tell Priya the demo moved to noon. Also", "Sam, tell Priya the demo moved to noon. Also"},
        // A rhetorical repetition is content.
        {"Like my grandfather used to say kings is kings and that is that.",
         "Like my grandfather used to say, kings is kings, and that is that."},
        // Several echoes in one sentence.
        {"The report report should be should be ready by by Monday.",
         "The report should be ready by Monday."},
    }};

    // Example exchanges after the repetition-removal system prompt.
    static constexpr std::array<Exchange, 4> recoveryHistory{{
        // An intensifier is emphasis.
        {"This is a very very good result.", "This is a very very good result."},
        {"The Nimbus Nimbus app crashed when I opened the settings settings page.",
         "The Nimbus app crashed when I opened the settings page."},
        fewShotHistory[0],
        {fewShotHistory[12].assistant, fewShotHistory[12].assistant},
    }};
};

}  // namespace murmurline
