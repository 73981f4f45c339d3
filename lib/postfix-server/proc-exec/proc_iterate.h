// A scan of the processes in /proc, each handed to a callback as a record
// filled as the flags ask. Only a /proc that cannot be opened is reported;
// a process whose files cannot be read or parsed (it may have just ended)
// is skipped.
#pragma once

// One process. Fields the flags do not ask for keep their starting values:
// pid, ppid, euid and egid -1, uid and gid 0, the rest 0 or NULL. The strings
// belong to the scan and are valid only during the callback.
struct process_info_t {
    int pid;
    int ppid; // flags 1 or 2
    int uid;  // flags 0x10 or 0x20: real, effective and saved ids
    int gid;
    int euid;
    int egid;
    int suid;
    int sgid;
    char* name;  // flags 1 or 2: the kernel's short name of the process
    char** argv; // flag 8: the NUL-separated words of its command line, NULL-terminated
    char* exe;   // flag 4: the target of its exe link
    long ctime;  // flag 0x40: change time of its /proc folder, -1 when that is no folder
};

// Calls callback for each process until it returns 0 or less. The last
// callback result, 1 when the callback was never called, or -1 (logged at
// priority 3) when /proc cannot be opened.
int iterate_processes(int flags, int (*callback)(process_info_t* record, void* data), void* data);
