-- wrk load that consumes prepared work (ballots, members' requests): each
-- thread sends what the scenario's script hands it and stops when that is
-- used up, and the rate is the answers over the time they took, not over
-- wrk's -d. The scenario's script defines, before dofile()ing this file:
--   prepare(tid, args)  in each thread, once (tid from 0; args: wrk's `-- ...`)
--   next_request()      the next request, or nil when used up
-- done() prints "CONSUMED answered=<n> failed=<non-2xx> seconds=<s>".
local ffi = require("ffi")
ffi.cdef [[
typedef struct { long tv_sec; long tv_nsec; } bench_timespec;
int clock_gettime(int clock, bench_timespec *ts);
]]
local ts = ffi.new("bench_timespec")
local function now()
  ffi.C.clock_gettime(1, ts) -- CLOCK_MONOTONIC, the same clock in every thread
  return tonumber(ts.tv_sec) + tonumber(ts.tv_nsec) / 1e9
end

local threads = {}
function setup(thread)
  thread:set("tid", #threads)
  threads[#threads + 1] = thread
end

function init(args)
  sent, answered, failed, first, last, used_up = 0, 0, 0, 0, 0, false
  prepare(tid, args)
end

-- Once the work is used up the connections still asking get a health check,
-- which is neither counted nor fails, until the thread has stopped. Answers
-- are counted up to the requests sent: a spare's answer may come before the
-- last real one's on another connection, which leaves the count right.
local spare = wrk.format("GET", "/v1/healthcheck")
function request()
  if first == 0 then first = now() end
  if not used_up then
    local r = next_request()
    if r then
      sent = sent + 1
      return r
    end
    used_up = true
    wrk.thread:stop()
  end
  return spare
end

function response(status)
  if answered >= sent then return end
  answered = answered + 1
  if status < 200 or status > 299 then failed = failed + 1 end
  last = now()
end

function done()
  local n, bad, from, to = 0, 0, math.huge, 0
  for _, t in ipairs(threads) do
    n = n + t:get("answered")
    bad = bad + t:get("failed")
    if t:get("first") > 0 then from = math.min(from, t:get("first")) end
    to = math.max(to, t:get("last"))
  end
  io.write(string.format("CONSUMED answered=%d failed=%d seconds=%.6f\n", n, bad,
    n > 0 and to - from or 0))
end
