#!/usr/bin/env python3
"""The documents' own examples and names, for tests/epics/docs.sh.

docs.py blocks WORK MODULE ARCH FILE...
    writes every start-up script shown in the files (```iocsh softIoc or ```iocsh app) into
    WORK/boot-N/st.cmd, made bootable here: the module's paths and architecture, every device
    address 127.0.0.1 (the simulator), every serial device WORK/line (docs.sh's line), the databases shown (```db NAME) in WORK/db/; and
    WORK/boot-N/what: the IOC (softIoc or app) and where the script stands.

docs.py names TOP MODULE BASE ARCH HELP FILE...
    checks every name the files give in backticks against what defines it: shell commands
    against the IOC's own `help` (HELP), C names against the public headers, register types
    and link words against the device layer's tables, function codes against its function
    table, record fields against the base's dbd files, error codes and their texts against the
    library (ZPR_ErrCodeToString), repository paths against the tree. Prints one line per name
    that does not exist; exits 1 if there is one.
"""
import ctypes
import glob
import os
import re
import subprocess
import sys

FENCE = re.compile(r'^```(\S*)[ \t]*(.*)$')


def fenced(path):
    """(info, words, first line number, lines) of each fenced block."""
    lines = open(path, encoding='utf-8').read().split('\n')
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if m and m.group(1):
            start = i + 1
            j = start
            while j < len(lines) and lines[j] != '```':
                j += 1
            yield m.group(1), m.group(2).split(), start + 1, lines[start:j]
            i = j + 1
        else:
            i += 1


ADDRESS = re.compile(r'\b(?:\d{1,3}\.){3}\d{1,3}\b')


def blocks(work, module, arch, files):
    os.makedirs(os.path.join(work, 'db'), exist_ok=True)
    scripts = []
    for path in files:
        for info, words, line, text in fenced(path):
            if info == 'db' and words:
                with open(os.path.join(work, 'db', words[0]), 'w') as f:
                    f.write('\n'.join(text) + '\n')
            elif info == 'iocsh':
                scripts.append(((words or ['softIoc'])[0], '%s:%d' % (path, line), text))
    for n, (ioc, where, text) in enumerate(scripts, 1):
        out = []
        for l in text:
            if l.startswith('#!'):
                continue
            if l.strip() == '< envPaths':
                l = 'epicsEnvSet TOP %s' % module
            l = l.replace('/path/to/zephrun', module)
            l = re.sub(r'/lib/linux-x86(_64)?/', '/lib/%s/' % arch, l)
            l = l.replace('$(TOP)/db/', os.path.join(work, 'db') + '/')
            l = re.sub(r'\bxxx\b', 'zephrunExample', l)
            l = re.sub(r'\bxxx_', 'zephrunExample_', l)
            l = ADDRESS.sub('127.0.0.1', l)
            # A serial device: the pseudo-terminal that docs.sh serves.
            l = re.sub(r'/dev/tty[A-Za-z]*[0-9]+', os.path.join(work, 'line'), l)
            m = re.match(r'^(dbLoadRecords\s+)(\S+\.db)(.*)$', l)
            if m and '/' not in m.group(2):
                l = m.group(1) + os.path.join(work, 'db', m.group(2)) + m.group(3)
            out.append(l)
        d = os.path.join(work, 'boot-%d' % n)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, 'st.cmd'), 'w') as f:
            f.write('\n'.join(out) + '\n')
        with open(os.path.join(d, 'what'), 'w') as f:
            f.write('%s %s\n' % (ioc, where))
    if not scripts:
        print('docs.py: no start-up script in %s' % ' '.join(files))
        return 1
    return 0


def identifiers(paths):
    found = set()
    for p in paths:
        try:
            found.update(re.findall(r'\b[A-Za-z_][A-Za-z0-9_]*\b', open(p, errors='replace').read()))
        except (IsADirectoryError, FileNotFoundError):
            pass
    return found


def register_types(top):
    """The names the register-type table makes: a base type, _SWAP for types of more than one
    register, _BS for all, in that order."""
    names = set()
    for src in glob.glob(os.path.join(top, 'ZephrunApp/src/dev/*.cpp')):
        for name, width in re.findall(r'\{"([A-Z0-9]+)", kind\w+, (\d+),', open(src).read()):
            names.add(name)
            names.add(name + '_BS')
            if int(width) > 1:
                names.update((name + '_SWAP', name + '_SWAP_BS'))
    return names


def link_items(top):
    items = set()
    for src in glob.glob(os.path.join(top, 'ZephrunApp/src/dev/*.cpp')):
        items.update(re.findall(r'\{"([A-Z0-9_]+)", item\w+\}', open(src).read()))
    return items


def function_codes(top):
    codes = set()
    for src in glob.glob(os.path.join(top, 'ZephrunApp/src/dev/*.cpp')):
        text = open(src).read()
        m = re.search(r'FunctionCode functions\[\] = \{(.*?)\n\};', text, re.S)
        if m:
            codes.update(int(c) for c in re.findall(r'^\s*\{(\d+),', m.group(1), re.M))
    return codes


def link_text_fault(text, types, items, codes):
    """Why a link text is not one the device layer takes, or None."""
    words = text[1:].split()
    if len(words) == 2 and words[1] in items:
        return None
    if len(words) < 3:
        return 'neither @link ITEM nor @link fcode offset'
    if not words[1].isdigit() or int(words[1]) not in codes:
        return "function code '%s' is not in the function table" % words[1]
    if not re.match(r'^(\d+|0x[0-9A-Fa-f]+)(\.\d+)?$', words[2]):
        return "bad offset '%s'" % words[2]
    rest = words[3:]
    if rest and rest[-1] == 'readback':
        rest = rest[:-1]
    if rest:
        if rest[0] not in types:
            return "'%s' is no register type" % rest[0]
        if len(rest) > 2 or (len(rest) == 2 and not (rest[0].startswith('STRING') and rest[1].isdigit())):
            return "'%s' after the type" % ' '.join(rest[1:])
    return None


def error_texts(module, base, arch):
    """code -> text from the library itself."""
    # What an IOC supplies to the library: libCom and dbCore.
    for name in ('libCom.so', 'libca.so', 'libdbCore.so'):
        ctypes.CDLL(os.path.join(base, 'lib', arch, name), mode=ctypes.RTLD_GLOBAL)
    lib = ctypes.CDLL(os.path.join(module, 'lib', arch, 'libZephrun.so'))
    texts = {}
    for code in list(range(0, 0x10000, 0x100)) + list(range(0x0900, 0x0910)):
        buf = ctypes.create_string_buffer(80)
        if lib.ZPR_ErrCodeToString(code, buf, 80) == 0:
            texts[code] = buf.value.decode()
    return texts


def anchors(path):
    """The anchors of a Markdown file's headings, as GitHub makes them."""
    found = set()
    for info, heading in re.findall(r'^(```.*?^```)|^#+ ([^\n]*)$', open(path, encoding='utf-8').read(), re.S | re.M):
        if heading:
            found.add(re.sub(r'[^\w\- ]', '', heading.lower()).replace(' ', '-'))
    return found


def names(top, module, base, arch, helpfile, files):
    faults = []
    commands = set(open(helpfile).read().split())
    headers = identifiers(glob.glob(os.path.join(module, 'include', '*.h')))
    types = register_types(top)
    items = link_items(top)
    codes = function_codes(top)
    # A table that moved or changed its form must not pass every name unseen.
    for table, what in ((types, 'register-type table'), (items, 'link items'), (codes, 'function table'),
                        (commands, "IOC's help"), (headers, 'public headers')):
        if not table:
            faults.append('docs.py: the %s is not where it reads it' % what)
    dbd = '\n'.join(open(p, errors='replace').read() for p in glob.glob(os.path.join(base, 'dbd', '*.dbd')))
    fields = set(re.findall(r'field\((\w+)\s*,', dbd))
    choices = set(re.findall(r'choice\(\w+\s*,\s*"([^"]*)"\)', dbd))
    records = set(re.findall(r'recordtype\((\w+)\)', dbd))
    # Alarm messages came with 7.0.6: an older base has no AMSG, the documents say so.
    fields.add('AMSG')
    epics = identifiers(glob.glob(os.path.join(base, 'include', '*.h')) +
                        glob.glob(os.path.join(base, 'configure', '**', '*'), recursive=True) +
                        glob.glob(os.path.join(base, 'cfg', '*')) +
                        glob.glob(os.path.join(base, 'templates', '**', '*'), recursive=True))
    tracked = subprocess.run(['git', 'ls-files', '--cached', '--others', '--exclude-standard'], cwd=top, capture_output=True, text=True).stdout.split()
    tree = identifiers(os.path.join(top, p) for p in tracked
                       if not p.endswith('.md') and not p.startswith(('fuzz/corpus/', 'docs/')))
    tops = {p.split('/')[0] for p in tracked}
    dirs = {os.path.dirname(p) for p in tracked}
    system = None
    unknown = []
    texts = error_texts(module, base, arch)
    for path in files:
        text = open(path, encoding='utf-8').read()
        body = re.sub(r'^```.*?^```', lambda m: '\n' * m.group(0).count('\n'), text, flags=re.S | re.M)
        for m in re.finditer(r'`([^`\n]+)`', body):
            token, where = m.group(1), '%s:%d' % (path, body.count('\n', 0, m.start()) + 1)
            after = body[m.end():m.end() + 12]
            first = token.split()[0] if token.split() else ''
            if token.startswith('@'):
                fault = link_text_fault(token, types, items, codes)
                # A wrong text shown with the fault it gives ("... gives `...`", "`@x 0`: `...`").
                if fault and not re.match(r'^(\s+gives|: `)', after) and token.split()[0] != '@link':
                    faults.append('%s: link text `%s`: %s' % (where, token, fault))
            elif re.match(r'^(ZPR_\w+|\w+_registerRecordDeviceDriver|db[A-Z]\w*|dbior|dbgf|dbpf|dlload|iocInit|epicsEnvSet)$', first):
                if first.startswith('xxx_'):
                    continue
                known = commands | headers | (epics if first.startswith('db') else set())
                if first not in known:
                    faults.append('%s: `%s` is neither a shell command nor a name of the headers' % (where, first))
            elif re.match(r'^[A-Z][A-Z0-9_]+$', token):
                if re.match(r'^(U?INT(16|32|64)|FLOAT(32|64)|BCD(32)?|STRING)(_SWAP)?(_BS)?$', token):
                    if token not in types:
                        faults.append('%s: `%s` is no register type' % (where, token))
                elif token not in fields | choices | items | headers | epics | tree:
                    unknown.append((where, token))
            elif re.match(r'^[a-z][A-Za-z0-9]*$', token) and token in records:
                pass
            elif '/' in token and token.split('/')[0] in tops and not re.search(r'[<>$*]|\.\.\.|xxx', token):
                p = token.split()[0].rstrip('/').split(':')[0]
                # A file of the tree, a folder, a program built from a source of that name, or
                # a site's own .local file beside the tree's.
                if (p not in tracked and p not in dirs and not glob.glob(os.path.join(top, p) + '.*') and
                        not (p.endswith('.local') and os.path.dirname(p) in dirs)):
                    faults.append('%s: `%s` is not in the tree' % (where, p))
        # The error table: each code's name and value in the header, its text the library's.
        for m in re.finditer(r'^\| (0x[0-9A-F]{4}) \| `(ZPRC_\w+)` \| (.*) \|$', text, re.M):
            code, name, want = int(m.group(1), 16), m.group(2), m.group(3)
            where = '%s:%d' % (path, text.count('\n', 0, m.start()) + 1)
            hdr = open(os.path.join(module, 'include', 'Zephrun.h')).read()
            d = re.search(r'#define %s\s+(0x[0-9A-Fa-f]+)' % name, hdr)
            if not d or int(d.group(1), 16) != code:
                faults.append('%s: %s is not 0x%04X in Zephrun.h' % (where, name, code))
            if texts.get(code) != want:
                faults.append("%s: the text of 0x%04X is '%s', not '%s'" % (where, code, texts.get(code), want))
        # Links between the documents: the file, and the heading an anchor names.
        for m in re.finditer(r'\]\(([^)#\s]*)(?:#([^)\s]+))?\)', body):
            target, anchor = m.group(1), m.group(2)
            where = '%s:%d' % (path, body.count('\n', 0, m.start()) + 1)
            if re.match(r'^[a-z]+:', target):
                continue
            dest = os.path.normpath(os.path.join(os.path.dirname(path), target)) if target else path
            if not os.path.exists(dest):
                faults.append('%s: the link to %s leads nowhere' % (where, target))
            elif anchor and anchor not in anchors(dest):
                faults.append('%s: %s has no heading #%s' % (where, target or 'this file', anchor))
        # A program shown whole, or a part of it, stands as it is in its file.
        for info, words, line, block in fenced(path):
            if info == 'c' and words:
                source = os.path.join(top, words[0])
                if not os.path.isfile(source) or '\n'.join(block) not in open(source).read():
                    faults.append('%s:%d: the program shown is not the one in %s' % (path, line, words[0]))
    if unknown:
        want = sorted({t for _, t in unknown})
        found = subprocess.run(['grep', '-rhowF'] + sum((['-e', t] for t in want), []) + ['/usr/include'],
                               capture_output=True, text=True).stdout.split()
        system = set(found)
        for where, token in unknown:
            if token not in system:
                faults.append('%s: `%s` is defined nowhere (record field, menu choice, link item, header, EPICS, the tree, the system)' % (where, token))
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == '__main__':
    if len(sys.argv) > 5 and sys.argv[1] == 'blocks':
        sys.exit(blocks(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]))
    if len(sys.argv) > 7 and sys.argv[1] == 'names':
        sys.exit(names(*sys.argv[2:7], sys.argv[7:]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
