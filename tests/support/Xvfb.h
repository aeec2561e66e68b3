#pragma once
// Each test that needs an X server starts its own. Xvfb -displayfd takes the
// first free display itself and says which one once it accepts clients, so
// tests that start servers together neither share one nor wait for each
// other (xvfb-run -a can hand two of them the same display).

#include <string>

namespace testsupport
{
	// The command prefix that runs what follows under a fresh X server.
	// The server does not reset when its last client leaves: a test that
	// closes its window and opens another would otherwise race the reset.
	inline std::string xvfbRun(const std::string& screen = "-screen 0 1280x1024x24")
	{
		// The fifo's reader sees the display number, or the end of the file when
		// the server fails to start.
		const std::string script = R"(d=$(mktemp -d) || exit 1
mkfifo "$d/display" || exit 1
Xvfb -displayfd 3 -nolisten tcp -noreset )" + screen + R"( 3>"$d/display" 2>"$d/log" &
x=$!
trap "kill $x 2>/dev/null; rm -rf $d; exit 143" TERM INT HUP
read n <"$d/display"
if [ -z "$n" ]; then echo "Xvfb did not start:" >&2; cat "$d/log" >&2; rm -rf "$d"; exit 1; fi
DISPLAY=:$n "$@"
s=$?
kill $x 2>/dev/null
wait $x
rm -rf "$d"
exit $s)";
		return "sh -c '" + script + "' xvfb ";
	}
} // namespace testsupport
