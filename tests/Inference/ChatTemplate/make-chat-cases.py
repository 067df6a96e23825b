#!/usr/bin/python3
"""Writes chat-cases.json: the chats whose rendering by the Qwen3 chat template is checked.

The layouts are those of the polishing calls (a system prompt, alternating user and assistant
example turns, a final user message, a generation prompt without thinking), plus the
template's other paths: thinking left on, no system message, reasoning in the history, tools,
tool calls and tool responses.
"""
import json
import os

here = os.path.dirname(os.path.abspath(__file__))

copy_editor = (
    "You are a lossless copy editor for speech-to-text transcripts.\n"
    "Keep every source word in the same order unless the source visibly contains an exact adjacent\n"
    "accidental repetition, a standalone filled pause, an explicit spoken correction, or a partial-word retry.\n"
    "\n"
    "Never shorten, summarize or paraphrase. A repeated construction such as \"kings is kings\" is content.\n"
    "\n"
    "Return only the polished transcript as plain text \u2014 no quotes, Markdown, HTML, XML or JSON."
)
recovery = (
    "Remove only unmistakable accidental speech repetitions from the user's transcript; keep \"very very good\",\n"
    "clean \"I think I think\", copy all other words in order, and return only the complete transcript."
)
history = [
    ("i think i think we should leave at at noon", "I think we should leave at noon."),
    ("what time is it where are you are you home", "What time is it? Where are you? Are you home?"),
    ("we meet on monday sorry i mean tuesday tuesday", "We meet on Tuesday."),
    ("Having read the report, Maria signed it to close the matter.",
     "Having read the report, Maria signed it to close the matter."),
    ("kings is kings as my grandmother used to say", "Kings is kings, as my grandmother used to say."),
    ("the the server restarted restarted in in the night", "The server restarted in the night."),
]
chunk_prompt = (
    "Polish the transcript below losslessly. Keep every source word unless it is visibly an\n"
    "exact adjacent accidental repetition, a standalone filler, an explicit correction or a retry.\n"
    "\n"
    "----- BEGIN SPOKEN TRANSCRIPT -----\n"
    "um so the the deploy is on friday no wait thursday and caf\u00e9 na\u00efve r\u00e9sum\u00e9 \u65e5\u672c\u8a9e \U0001F44D\n"
    "----- END SPOKEN TRANSCRIPT -----"
)
streaming_prompt = (
    "Polish only the target segment; the surrounding passages are context.\n"
    "\n"
    "PRECEDING CONTEXT \u2014 DO NOT RETURN\n"
    "None\n"
    "\n"
    "TARGET SEGMENT \u2014 RETURN ONLY THIS\n"
    "and then we we went home\n"
    "\n"
    "FOLLOWING CONTEXT \u2014 DO NOT RETURN\n"
    "   "
)


def chat(system, pairs, last):
    messages = [{"role": "system", "content": system}] if system is not None else []
    for user, assistant in pairs:
        messages.append({"role": "user", "content": user})
        messages.append({"role": "assistant", "content": assistant})
    messages.append({"role": "user", "content": last})
    return messages


cases = [
    {"name": "polish chunk", "variables": {
        "messages": chat(copy_editor, history, chunk_prompt), "add_generation_prompt": True, "enable_thinking": False}},
    {"name": "polish streaming segment", "variables": {
        "messages": chat(copy_editor, history, streaming_prompt), "add_generation_prompt": True, "enable_thinking": False}},
    {"name": "recovery", "variables": {
        "messages": chat(recovery, history[:4], "we we need the the report"), "add_generation_prompt": True,
        "enable_thinking": False}},
    {"name": "recovery of an empty text", "variables": {
        "messages": chat(recovery, history[:4], ""), "add_generation_prompt": True, "enable_thinking": False}},
    {"name": "thinking left to the model", "variables": {
        "messages": chat(copy_editor, history[:2], "hello there"), "add_generation_prompt": True}},
    {"name": "thinking enabled", "variables": {
        "messages": chat(copy_editor, history[:1], "hello there"), "add_generation_prompt": True, "enable_thinking": True}},
    {"name": "no generation prompt", "variables": {
        "messages": chat(copy_editor, history[:1], "hello there"), "add_generation_prompt": False, "enable_thinking": False}},
    {"name": "no system message", "variables": {
        "messages": chat(None, history[:2], "hi"), "add_generation_prompt": True, "enable_thinking": False}},
    {"name": "reasoning in the history", "variables": {
        "messages": [
            {"role": "user", "content": "2+2?"},
            {"role": "assistant", "content": "<think>\nadd them\n</think>\n\n4"},
            {"role": "user", "content": "and 3+3?"},
            {"role": "assistant", "content": "<think>\n\nagain\n\n</think>\n\n6"},
            {"role": "assistant", "content": "ok", "reasoning_content": "\nfine\n"},
        ], "add_generation_prompt": False}},
    {"name": "tools and tool calls", "variables": {
        "messages": [
            {"role": "system", "content": "You can look up the weather."},
            {"role": "user", "content": "Weather in Z\u00fcrich?"},
            {"role": "assistant", "content": "", "tool_calls": [
                {"type": "function", "function": {"name": "weather", "arguments": {"city": "Z\u00fcrich", "days": 2}}},
                {"type": "function", "function": {"name": "clock", "arguments": "{\"zone\": \"CET\"}"}}]},
            {"role": "tool", "content": "{\"temp\": 3}"},
            {"role": "tool", "content": "{\"time\": \"09:00\"}"},
            {"role": "user", "content": "<tool_response>late</tool_response>"},
        ],
        "tools": [{"type": "function", "function": {
            "name": "weather", "description": "Forecast \u2014 daily",
            "parameters": {"type": "object", "properties": {"city": {"type": "string"}, "days": {"type": "integer"}},
                           "required": ["city"]}}}],
        "add_generation_prompt": True, "enable_thinking": False}},
]

with open(os.path.join(here, "chat-cases.json"), "w", encoding="utf-8") as out:
    json.dump(cases, out, ensure_ascii=False, indent=1)
    out.write("\n")
print(f"wrote {len(cases)} chats")
