-- A wrk script: browsers loading a front end's page again and again over keep-alive. The paths
-- follow wrk's "--" in the order a browser asks for them (the page, its stylesheet and script,
-- then the rest); each thread's connections take the next path in turn, so that every thread asks
-- for the whole page in that order, spread over its connections as a browser spreads it.
--   wrk -t4 -c64 -d4s -s bench/page.lua http://127.0.0.1:PORT -- /app/ /app/assets/index.css ...
init = function(args)
  requests = {}
  for i, path in ipairs(args) do requests[i] = wrk.format("GET", path) end
  asked = 0
end
request = function()
  asked = asked % #requests + 1
  return requests[asked]
end
