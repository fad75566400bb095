"""The accessibility tree of a running application, as a screen reader meets it.

Window journeys use it where WebDriver cannot follow: it reads the tree over
AT-SPI, which outlives WebKit's web process, and it listens to the events a
screen reader hears. One command per run, answered as one JSON line:

  atspi.py tree PID            the application's tree (role, name, text,
                               attributes, states, children)
  atspi.py press PID ID        the default action of the element whose DOM id
                               is ID (a button), as a screen reader's user would
  atspi.py focus PID ID        moves the keyboard focus to the element ID
  atspi.py watch PID           records the events of the window's pages (text,
                               children, busy) until a line "stop" on stdin
  atspi.py step PID ENGINE PLACEHOLDER SECONDS
                               runs the stopped ENGINE in short slices until
                               a busy reply shows words other than
                               PLACEHOLDER, and leaves it stopped

The page lives in WebKit's web process, whose accessible objects have that
process's id, so the tree is entered through the application's own frame.
"""

import json
import os
import signal
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402

# A call to a process that has just died must not hang the journey.
Atspi.set_timeout(2000, 4000)

OBJECT = '\ufffc'


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except GLib.Error:
            continue
    return None


def text_of(node):
    try:
        if 'Text' not in node.get_interfaces():
            return ''
        count = Atspi.Text.get_character_count(node)
        return Atspi.Text.get_text(node, 0, count).replace(OBJECT, '')
    except GLib.Error:
        return ''


def states_of(node):
    wanted = ('busy', 'focused', 'enabled', 'showing', 'editable')
    try:
        states = node.get_state_set()
    except GLib.Error:
        return []
    return [name for name in wanted
            if states.contains(getattr(Atspi.StateType, name.upper()))]


def describe(node, depth=0):
    try:
        attributes = node.get_attributes() or {}
        entry = {
            'role': node.get_role_name(),
            'name': node.get_name() or '',
            'text': text_of(node),
            'attributes': {k: v for k, v in attributes.items() if k != 'toolkit'},
            'states': states_of(node),
            'children': [],
        }
        if depth < 60:
            for i in range(node.get_child_count()):
                child = node.get_child_at_index(i)
                if child is not None:
                    entry['children'].append(describe(child, depth + 1))
        return entry
    except GLib.Error as error:
        return {'role': 'unreadable', 'error': error.message, 'children': []}


def find(node, wanted, depth=0):
    try:
        if (node.get_attributes() or {}).get('id') == wanted:
            return node
        if depth >= 60:
            return None
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            found = child is not None and find(child, wanted, depth + 1)
            if found:
                return found
    except GLib.Error:
        return None
    return None


def element(pid, wanted):
    app = application(pid)
    node = app and find(app, wanted)
    if not node:
        raise LookupError(f'no element with id {wanted} in the tree of {pid}')
    return node


def inside_busy(node):
    """True when `node` is within a busy element: a reply still being written."""
    for _ in range(10):
        if node is None:
            return False
        try:
            if node.get_state_set().contains(Atspi.StateType.BUSY):
                return True
            node = node.get_parent()
        except GLib.Error:
            return False
    return False


def busy_nodes(node, found, depth=0):
    try:
        if node.get_state_set().contains(Atspi.StateType.BUSY):
            found.append(node)
        if depth < 60:
            for i in range(node.get_child_count()):
                child = node.get_child_at_index(i)
                if child is not None:
                    busy_nodes(child, found, depth + 1)
    except GLib.Error:
        pass
    return found


def busy_text(pid):
    """The words of the busy elements in `pid`'s window, read afresh."""
    app = application(pid)
    if app is None:
        return None
    texts = []
    for node in busy_nodes(app, []):
        texts.extend(t for t in (text_of(n) for n in [node] + descendants(node)) if t)
    return ' '.join(texts)


def step(pid, engine, placeholder, seconds):
    """Lets the stopped `engine` run in short slices until a reply is seen mid-stream.

    A reply of the tiny model is over in a moment, far quicker than the tree
    can be read. The journey stops the engine before it sends; here it runs
    for a few milliseconds at a time, and after each slice the window is
    given a moment to draw what came and the tree is read. It stays stopped
    once a busy reply shows words other than `placeholder`.
    """
    deadline = GLib.get_monotonic_time() + int(seconds * 1000000)
    slices = 0
    while GLib.get_monotonic_time() < deadline:
        GLib.usleep(150000)
        text = busy_text(pid)
        if text and text.replace(placeholder, '').strip():
            return {'frozen': True, 'text': text, 'slices': slices}
        os.kill(engine, signal.SIGCONT)
        GLib.usleep(5000)
        os.kill(engine, signal.SIGSTOP)
        slices += 1
    return {'frozen': False, 'slices': slices}


def descendants(node, depth=0):
    found = []
    try:
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                found.append(child)
                if depth < 20:
                    found.extend(descendants(child, depth + 1))
    except GLib.Error:
        pass
    return found


def watch(pid):
    """Records what the pages of `pid`'s window say to a screen reader."""
    counts = {}
    heard = []
    began = GLib.get_monotonic_time()

    def on_event(event):
        try:
            source = event.source
            if source.get_process_id() == pid or \
                    (source.get_attributes() or {}).get('toolkit') != 'WebKitGTK':
                return
        except GLib.Error:
            return
        kind = event.type
        counts[kind] = counts.get(kind, 0) + 1
        if len(heard) >= 400:
            return
        entry = {'ms': (GLib.get_monotonic_time() - began) // 1000, 'type': kind,
                 'busy': inside_busy(source)}
        try:
            entry['role'] = source.get_role_name()
            if kind.startswith('object:text-changed'):
                entry['text'] = str(event.any_data or '')[:80]
            elif kind.startswith('object:children-changed:add') and event.any_data is not None:
                entry['child'] = event.any_data.get_role_name()
                entry['text'] = text_of(event.any_data)[:80]
            elif kind.startswith('object:state-changed'):
                entry['on'] = bool(event.detail1)
        except GLib.Error:
            pass
        heard.append(entry)

    listener = Atspi.EventListener.new(on_event)
    for kind in ('object:text-changed', 'object:state-changed:busy',
                 'object:children-changed', 'object:announcement'):
        listener.register(kind)
    loop = GLib.MainLoop()

    def on_line(channel, condition):
        line = channel.readline()
        if not line or line.strip() == 'stop':
            loop.quit()
            return False
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_line)
    # The journey waits for this line before it acts: from here on nothing
    # the page says is missed.
    print(json.dumps({'listening': True}), flush=True)
    loop.run()
    return {'counts': counts, 'heard': heard}


def main(argv):
    command, pid = argv[1], int(argv[2])
    if command == 'tree':
        app = application(pid)
        return describe(app) if app else None
    if command == 'press':
        node = element(pid, argv[3])
        action = node.get_action_iface()
        if action is None:
            raise LookupError(f'{argv[3]} has no action')
        return Atspi.Action.do_action(node, 0)
    if command == 'focus':
        node = element(pid, argv[3])
        return Atspi.Component.grab_focus(node)
    if command == 'watch':
        return watch(pid)
    if command == 'step':
        return step(pid, int(argv[3]), argv[4], float(argv[5]))
    raise SystemExit(f'unknown command {command}')


if __name__ == '__main__':
    try:
        print(json.dumps(main(sys.argv)), flush=True)
    except (LookupError, GLib.Error) as error:
        print(json.dumps({'error': str(error)}), flush=True)
        sys.exit(1)
