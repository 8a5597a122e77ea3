-- A wrk script: each write pipelines 16 GETs of the small file, so that a connection has
-- several requests in hand at once.
--   wrk -t4 -c64 -d4s -s bench/pipeline.lua http://127.0.0.1:PORT/index.html
init = function(args)
  local requests = {}
  for i = 1, 16 do requests[i] = wrk.format("GET", "/index.html") end
  pipelined = table.concat(requests)
end
request = function() return pipelined end
