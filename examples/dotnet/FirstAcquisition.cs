// A first acquisition from C#: open the library, find a module, set it up, take a few
// thousand samples of channel 0, print a summary and close. Runs against real modules and
// against the simulated kit alike.
//
//   FirstAcquisition [samples]      (default 5000)
//
// Build on Windows with the C# compiler of .NET Framework 4, beside Quelbrin.Net.dll
// (x86 for the 32-bit QUELBRIN.dll, x64 for the 64-bit one):
//   %WINDIR%\Microsoft.NET\Framework\v4.0.30319\csc.exe /platform:x86 /r:Quelbrin.Net.dll FirstAcquisition.cs
// and on Linux with Mono:
//   mcs -r:Quelbrin.Net.dll FirstAcquisition.cs && mono FirstAcquisition.exe
using System;
using Quelbrin;

static class FirstAcquisition
{
    static int Main(string[] args)
    {
        int wanted = 5000;
        if (args.Length > 0 && (!int.TryParse(args[0], out wanted) || wanted < 1 || wanted > 1000000))
        {
            Console.Error.WriteLine("usage: FirstAcquisition [samples 1..1000000]");
            return 2;
        }
        try
        {
            using (Session session = Session.Open())
            {
                // Modules are reported by the USB kit's own thread shortly after the opening.
                Module module = session.WaitForAnyModule(TimeSpan.FromSeconds(1));
                Console.WriteLine("module {0}", module.Id);

                module.SetInputTypes(new InputTypes(0, 0));
                module.SetThreshold(32768, 100);
                Console.WriteLine("digital input 0x{0:X2}", module.ReadDigital());

                var settings = new AcquisitionSettings { Channels = ChannelMode.Channel0Only };
                int[] samples;
                using (Acquisition acquisition = module.Start(settings))
                {
                    samples = acquisition.Read(0, wanted, TimeSpan.FromSeconds(20));
                }

                int low = 65535, high = 0;
                double sum = 0;
                foreach (int s in samples)
                {
                    low = Math.Min(low, s);
                    high = Math.Max(high, s);
                    sum += s;
                }
                Console.WriteLine("{0} samples of channel 0: min {1}, max {2}, mean {3:F1}",
                                  samples.Length, low, high, sum / samples.Length);
            }
            return 0;
        }
        catch (QuelbrinException e)
        {
            Console.Error.WriteLine(e.Message);
            return 1;
        }
        catch (System.IO.IOException)
        {
            return 1; // the output was closed (a pipe into head, say): nothing more to say
        }
    }
}
