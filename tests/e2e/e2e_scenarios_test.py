#!/usr/bin/env python3
"""One policy made in the browser, then a user's road through it, each step a
directory change an administrator makes: after each, the group's members in
the DC are what the policy says, within a deadline.

The policy: users whose department contains "Sales" in the searched OU "In"
(with its sub-OUs) belong in the group. Beside it an OU "Out" that is not
searched, with a Sales user (dave) who must never join and an HR user (carol)
who joins only once the policy includes her by name."""
import time

import qvsystem

# The longest a change may take from the LDAP write to the group's member
# value: a DirSync poll, the monitor's processing and sending, the engine's
# processing, with room for a loaded machine.
DEADLINE = 60


class ScenariosTest(qvsystem.SystemTest):
    def test_a_users_road_through_a_policy(self):
        d, system = self.directory, self.system
        tag = system.tag
        root = system.make_ou("sc")
        searched = d.add_ou(root, "In")
        other = d.add_ou(root, "Out")
        group = d.add_group_in(root, "Sales Team", tag + "grp")
        carol = d.add_user_in(other, "carol", tag + "carol", department="HR")
        d.add_user_in(other, "dave", tag + "dave", department="Sales")  # matches, but is never searched

        system.make_policy(group, rules=[("department", 6, "Sales")], containers=[searched])
        system.wait_monitor_watches([group], ["department"])

        users = {}

        def make(name):
            users[name] = d.add_user_in(searched, name, tag + name, department="Sales")

        def rename(name, new_name):
            # The DC renames the member value itself: the engine must follow the user to its new name.
            since = len(system.sync_log_text())
            users[name] = d.move(users[name], new_name=new_name)
            system.wait_user_synchronized(users[name], since, DEADLINE)

        def include_carol():
            system.edit_policy(group, include=[carol], label="include")
            d.replace(carol, department="Support")  # her next change brings the policy's new word

        def exclude_alice():
            system.edit_policy(group, exclude=[users["alice"]], label="exclude")
            d.replace(users["alice"], department="Sales East")  # still matches the rule

        def remove_bob_by_hand():
            d.remove_member(group, users["bob"])
            self.assertEqual(d.members(group), set())

        steps = [
            ("users made to match", lambda: (make("alice"), make("bob")), ["alice", "bob"]),
            ("an attribute change so it stops matching", lambda: d.replace(users["alice"], department="HR"),
             ["bob"]),
            ("matching again", lambda: d.replace(users["alice"], department="Sales"), ["alice", "bob"]),
            ("moved out of the searched container", lambda: users.update(alice=d.move(users["alice"], other)),
             ["bob"]),
            ("moved into it again", lambda: users.update(alice=d.move(users["alice"], searched)),
             ["alice", "bob"]),
            ("renamed", lambda: rename("alice", "alice smith"), ["alice", "bob"]),
            ("a non-matching user included by the policy", include_carol, ["alice", "bob", "carol"]),
            ("a matching user excluded by the policy", exclude_alice, ["bob", "carol"]),
            ("a member deleted", lambda: d.delete(carol), ["bob"]),
            ("a membership an administrator removed by hand", remove_bob_by_hand, ["bob"]),
            # Within the poll that brings the engine's own write: the replica never saw bob back.
            ("removed by hand again right after it was put back", remove_bob_by_hand, ["bob"]),
        ]
        # In order: each step starts from the state the one before it left.
        for label, change, expected in steps:
            started = time.monotonic()
            change()
            expected_dns = {carol if name == "carol" else users[name] for name in expected}
            system.wait_members(group, expected_dns, DEADLINE, what=f"'{label}': members {expected}")
            print(f"{label}: {time.monotonic() - started:.1f} s", flush=True)
        system.page.screenshot("end")


if __name__ == "__main__":
    qvsystem.main()
