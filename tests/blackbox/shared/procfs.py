"""Processes as Linux's /proc shows them."""
import os


def stat_fields(pid):
    """The fields of /proc/PID/stat after the name (state first, then the
    parent); `pid` may also be "PID/task/TID"."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    # The name in parentheses may hold spaces and parentheses itself.
    return stat[stat.rindex(")") + 2:].split()


def children_of(pid, with_zombies=False):
    """Processes whose parent is `pid`, whichever of its threads forked them."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            state, ppid = stat_fields(name)[:2]
        except OSError:
            continue  # ended meanwhile
        if int(ppid) == pid and (with_zombies or state != "Z"):
            found.append(int(name))
    return found


def identity(pid):
    """The pid and its start time, which a reused pid does not share."""
    return pid, stat_fields(pid)[19]


def running(who):
    """Whether the process of identity(...) `who` still runs (not a zombie)."""
    pid, started = who
    try:
        fields = stat_fields(pid)
    except OSError:
        return False
    return fields[19] == started and fields[0] != "Z"


def alive(pid):
    try:
        return stat_fields(pid)[0] != "Z"
    except OSError:
        return False


def status_fields(pid, *names):
    """Fields of /proc/PID/status by name: sizes in KiB, counts as counted."""
    found = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in names:
                found[key] = int(value.split()[0])
    missing = set(names) - set(found)
    if missing:
        raise AssertionError(f"no {', '.join(sorted(missing))} in /proc/{pid}/status")
    return found


def status_kib(pid, name="VmRSS"):
    return status_fields(pid, name)[name]
