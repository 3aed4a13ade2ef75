#!/usr/bin/python3
# Reads the program's accessibility tree over the desktop's accessibility bus, as a screen reader
# does (at-spi2-core with python3-pyatspi; the program runs with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
# on the same D-Bus session).
#   a11y_reader.py dump            every showing object of the application, one JSON object a line
#   a11y_reader.py focused         the focused object (a JSON line), nothing when none
#   a11y_reader.py press ROLE NAME performs the first action of the showing object with that role
#                                  and name; exit status 1 when there is none
# Each line: {"depth", "role", "name", "description", "states": [...], "actions": [...], "text"}.
import json
import sys

import pyatspi

APP = "tarvel"
MAX_CHILDREN = 80  # a list's first rows are enough; a screen reader asks for the visible ones


def states_of(acc):
    try:
        ss = acc.getState()
    except Exception:
        return []
    out = []
    for name in ("focusable", "focused", "showing", "visible", "checkable", "checked", "selected",
                 "enabled", "modal", "editable"):
        if ss.contains(getattr(pyatspi, "STATE_" + name.upper())):
            out.append(name)
    return out


def describe(acc, depth):
    entry = {"depth": depth, "role": "?", "name": "", "description": "", "states": states_of(acc), "actions": [],
             "text": ""}
    try:
        entry["role"] = acc.getRoleName()
        entry["name"] = acc.name or ""
        entry["description"] = acc.description or ""
    except Exception:
        pass
    try:
        action = acc.queryAction()
        entry["actions"] = [action.getName(i) for i in range(action.nActions)]
    except Exception:
        pass
    try:
        text = acc.queryText()
        entry["text"] = text.getText(0, min(text.characterCount, 80))
    except Exception:
        pass
    return entry


def walk(acc, depth, visit):
    entry = describe(acc, depth)
    # Hidden parts of the window (closed pages, other tabs) are not what a user meets.
    if depth > 1 and "showing" not in entry["states"]:
        return
    if visit(acc, entry):
        return True
    try:
        count = acc.childCount
    except Exception:
        return
    for i in range(min(count, MAX_CHILDREN)):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None and walk(child, depth + 1, visit):
            return True


def applications():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and APP in (app.name or "").lower():
            yield app


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else "dump"
    found = []

    def dump(acc, entry):
        print(json.dumps(entry, ensure_ascii=False))

    def focused(acc, entry):
        # The deepest focused object: a list reports focus on itself and on its current row.
        if "focused" in entry["states"]:
            found.append(entry)

    def press(acc, entry):
        if entry["role"] == sys.argv[2] and entry["name"] == sys.argv[3]:
            acc.queryAction().doAction(0)
            found.append(entry)
            return True

    visit = {"dump": dump, "focused": focused, "press": press}[command]
    for app in applications():
        if walk(app, 0, visit):
            break
    if command == "focused" and found:
        print(json.dumps(found[-1], ensure_ascii=False))
    if command == "press" and not found:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
