-- wrk script: sends every request in absolute form, as a browser talks to a
-- proxy. Usage: wrk ... -s proxy.lua http://PROXY:PORT -- http://ORIGIN:PORT/path
local request_text

function init(args)
  local target = args[1]
  if target == nil then
    error("proxy.lua needs the target URL after --")
  end
  local authority = target:match("^%a+://([^/]+)")
  request_text = wrk.format("GET", target, { ["Host"] = authority })
end

function request()
  return request_text
end
